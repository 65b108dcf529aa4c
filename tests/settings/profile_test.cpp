/*
 * Tests reading, writing and diagnosing a sectioned key=value settings file, each test in its own
 * temporary folder. Reads match sections and keys without regard to case, trim blanks, take the
 * first matching key and cut values to 255 characters; a missing file or key gives the default. A
 * write changes or adds only the one key line and keeps every other byte and the file's line
 * endings. It refuses any key or value that would not read back. Files that cannot be read (a
 * directory, a FIFO, a device link, an oversized file, a file without read permission) read as
 * defaults and are never written. Writes replace the file atomically, keeping its permissions and
 * owner and following a symbolic link.
 */
#include "settings/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_folder.h"

namespace kalvex {
namespace {

// name becomes the test's name through the lambda at the end of the instantiation.
struct ReadCase {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    const char* section;
    const char* key;
    std::string expected;
};

class ReadProfileTest : public testing_support::TempFolderTest,
                        public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadProfileTest, FindsTheValueOrTheDefault) {
    const ReadCase& c = GetParam();
    if (c.content) writeFile(*c.content);
    EXPECT_EQ(GetProfileString(file_, c.section, c.key, "dflt"), c.expected);
    EXPECT_EQ(std::filesystem::exists(file_), c.content.has_value());
}

// 300 characters, longer than the 255 a read returns.
const std::string kLong(300, '7');

// A CR without an LF inside the file stays part of its line, so in LoneCrAfterTheValue "CK_real=7"
// shares the header's line and is no key. The lone CR that ends the file ends the last line, so
// the value read is "2" and not "2\r". TrimsBlanks keeps the inner blank of "1.5 ohm".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadProfileTest,
    testing::Values(
        ReadCase{"NoFile", std::nullopt, "Startup", "CK_real", "dflt"},
        ReadCase{"NoSection", "[Other]\nCK_real=5\n", "Startup", "CK_real", "dflt"},
        ReadCase{"NoKey", "[Startup]\nCE_real=47\n", "Startup", "CK_real", "dflt"},
        ReadCase{"EmptyValue", "[Startup]\nCZ_imag=\n", "Startup", "CZ_imag", ""},
        ReadCase{"IgnoresCase", "[sTaRtUp]\nck_REAL=5\n", "Startup", "CK_real", "5"},
        ReadCase{"TrimsBlanks", "  [ Startup ]  \n  CK_real \t=  1.5 ohm \t\n", "Startup",
                 "CK_real", "1.5 ohm"},
        ReadCase{"CrLf", "[Startup]\r\nCK_real=2\r\nCK_imag=3\r\n", "Startup", "CK_real", "2"},
        ReadCase{"LastLineUnended", "[Startup]\nCK_real=2", "Startup", "CK_real", "2"},
        ReadCase{"LoneCrEndsTheFile", "[Startup\r", "Startup", "CK_real", "dflt"},
        ReadCase{"LoneCrAfterTheValue", "[Startup]\rCK_real=7\nCK_real=2\r", "Startup", "CK_real",
                 "2"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF[Startup]\nCK_real=4\n", "Startup", "CK_real", "4"},
        ReadCase{"OnlyItsOwnSection", "[Startup]\nCE_real=1\n[Other]\nCK_real=9\n", "Startup",
                 "CK_real", "dflt"},
        ReadCase{"FirstOfTwoKeys", "[Startup]\nCK_real=1\nCK_real=2\n", "Startup", "CK_real", "1"},
        ReadCase{"CommentIsNoKey", "[Startup]\n;CK_real=1\n", "Startup", ";CK_real", "dflt"},
        ReadCase{"CutAt255", "[Startup]\nCK_real=" + kLong + "\n", "Startup", "CK_real",
                 kLong.substr(0, 255)}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ReadProfileDefaultTest, CutsTheDefaultTooAt255) {
    // The default goes through the same 255-character cut as a value from the file.
    EXPECT_EQ(GetProfileString("/nonexistent/Kalvex.ini", "Startup", "CK_real", kLong),
              kLong.substr(0, 255));
}

struct WriteCase {
    const char* name;
    std::optional<std::string> before;
    const char* key;
    const char* value;
    std::string after;
};

class WriteProfileTest : public testing_support::TempFolderTest,
                         public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteProfileTest, ChangesOnlyTheKeyLine) {
    const WriteCase& c = GetParam();
    if (c.before) writeFile(*c.before);
    const std::string otherBefore = GetProfileString(file_, "Startup", "CE_real", "dflt");
    // ASSERT stops the case, so the file is not compared after a refused write.
    ASSERT_TRUE(WriteProfileString(file_, "Startup", c.key, c.value));
    EXPECT_EQ(readFile(), c.after);
    EXPECT_EQ(GetProfileString(file_, "Startup", c.key, "dflt"), c.value);
    // A key the write did not touch reads as before.
    EXPECT_EQ(GetProfileString(file_, "Startup", "CE_real", "dflt"), otherBefore);
}

// A write whose key would not read back afterwards is refused before the file is touched.
TEST_F(WriteProfileTest, RefusesWhatWouldNotReadBackLeavingTheFile) {
    // CRLF endings, so any rewrite would show up as a changed byte.
    const std::string before = "[Startup]\r\nCE_real=47\r\n";
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"Startup", "CK_real", "1\nCK_imag=2"}, {"Startup", "CK=real", "1"},
        {"Startup", ";CK_real", "1"},           {"Start]up", "CK_real", "1"},
        {"Startup", "CK_real\n[Other]", "1"},
    };
    // The file is rewritten for each case, so every refusal starts from the same content. The
    // cases show why: a newline in a value would add a second key, '=' in a key would split it, a
    // leading ';' makes a comment line, ']' ends the header early, and a newline in a key would
    // start a new section.
    for (const auto& c : cases) {
        writeFile(before);
        EXPECT_FALSE(WriteProfileString(file_, c.section, c.key, c.value)) << c.key << c.value;
        EXPECT_EQ(readFile(), before) << c.key << c.value;
    }
}

// In ReplacesInPlace the matching line becomes "ck_REAL=0.5": the stored key's spelling is kept,
// the blanks around it are dropped and its CRLF stays, while the CK_real of [Other] is untouched.
// New keys go after the section's last key, ahead of blank lines and the next section's comment. A
// missing section is added at the end, after the byte order mark and once the unended last line
// has been ended.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteProfileTest,
    testing::Values(
        WriteCase{"CreatesFile", std::nullopt, "CK_real", "1", "[Startup]\nCK_real=1\n"},
        WriteCase{"ReplacesInPlaceKeepingEverythingElse",
                  "; comment\r\n[Other]\r\nCK_real=5\r\n\r\n[startup]\r\n  ck_REAL = 7 \r\n"
                  "CE_real=47\r\n\r\n",
                  "CK_real", "0.5",
                  "; comment\r\n[Other]\r\nCK_real=5\r\n\r\n[startup]\r\nck_REAL=0.5\r\n"
                  "CE_real=47\r\n\r\n"},
        WriteCase{"AppendsAfterTheSectionsLastKey",
                  "[Startup]\nCK_real=1\n\n; about Other\n[Other]\nx=1\n", "CK_imag", "0",
                  "[Startup]\nCK_real=1\nCK_imag=0\n\n; about Other\n[Other]\nx=1\n"},
        WriteCase{"AppendsBelowAnEmptySectionsHeader", "[Startup]\r\n\r\n[Other]\r\n", "CZ_real",
                  "2", "[Startup]\r\nCZ_real=2\r\n\r\n[Other]\r\n"},
        WriteCase{"EndsAnUnendedLastLine", "[Startup]\r\nCE_real=47", "CK_real", "1",
                  "[Startup]\r\nCE_real=47\r\nCK_real=1\r\n"},
        WriteCase{"AddsTheSectionAtTheEnd", "\xEF\xBB\xBF[Other]\nx=1", "CK_real", "1",
                  "\xEF\xBB\xBF[Other]\nx=1\n[Startup]\nCK_real=1\n"},
        // A lone CR that ends the file ends its last line: the header counts as the section's.
        WriteCase{"CompletesALoneCrAfterTheHeader", "[Startup\r", "CK_real", "1",
                  "[Startup\r\nCK_real=1\r\n"},
        WriteCase{"CompletesALoneCrAfterAKey", "[Startup]\nCE_real=47\r", "CK_real", "1",
                  "[Startup]\nCE_real=47\r\nCK_real=1\n"},
        WriteCase{"KeepsACrInsideALine", "[Startup]\r\nCE_real=4\r7\r\r\n", "CK_real", "1",
                  "[Startup]\r\nCE_real=4\r7\r\r\nCK_real=1\r\n"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// Files that exist but cannot be read: they read as the defaults (the instrument's start-up
// goes on silently), the reason is there for those who report it, and a write refuses them
// rather than lose what they hold. Nothing blocks on a FIFO or reads a device without end.
struct UnreadableCase {
    const char* name;
    const char* problem;
};

class UnreadableProfileTest : public testing_support::TempFolderTest,
                              public testing::WithParamInterface<UnreadableCase> {
protected:
    // Builds the kind of unreadable file named by the case at file_. The oversized one is padded
    // with ';' to one byte past kMaxProfileBytes, so all the padding is one comment line.
    void make(std::string_view name) {
        if (name == "Folder") {
            std::filesystem::create_directory(file_);
        } else if (name == "Fifo") {
            ASSERT_EQ(::mkfifo(file_.c_str(), 0644), 0);
        } else if (name == "LinkToDevZero") {
            std::filesystem::create_symlink("/dev/zero", file_);
        } else if (name == "LargerThanTheLimit") {
            std::string big = "[Startup]\nCK_real=5\n";
            big.resize(kMaxProfileBytes + 1, ';');
            writeFile(big);
        }
    }
};

TEST_P(UnreadableProfileTest, ReadsAsDefaultsAndIsNeitherReadWhollyNorWritten) {
    const UnreadableCase& c = GetParam();
    make(c.name);
    const auto before = std::filesystem::symlink_status(file_).type();
    // A watchdog: a read that blocks ends the test program instead of hanging the suite.
    ::alarm(60);
    // "Is a directory" and "Permission denied" are the system's error texts; the other two come
    // from the profile code's own checks.
    EXPECT_EQ(ProfileReadProblem(file_), std::optional<std::string>(c.problem));
    EXPECT_EQ(GetProfileString(file_, "Startup", "CK_real", "dflt"), "dflt");
    EXPECT_FALSE(WriteProfileString(file_, "Startup", "CK_real", "1"));
    ::alarm(0);
    EXPECT_EQ(std::filesystem::symlink_status(file_).type(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableProfileTest,
                         testing::Values(UnreadableCase{"Folder", "Is a directory"},
                                         UnreadableCase{"Fifo", "not a regular file"},
                                         UnreadableCase{"LinkToDevZero", "not a regular file"},
                                         UnreadableCase{"LargerThanTheLimit", "larger than 1 MiB"}),
                         [](const testing::TestParamInfo<UnreadableCase>& info) {
                             return info.param.name;
                         });

using ProfileLimitTest = testing_support::TempFolderTest;

TEST_F(ProfileLimitTest, AFileOfExactlyTheLimitIsRead) {
    std::string full = "[Startup]\nCK_real=5\n";
    // Exactly kMaxProfileBytes bytes, one fewer than the oversized case above, so both sides of
    // the limit are covered.
    full.resize(kMaxProfileBytes, ';');
    writeFile(full);
    EXPECT_EQ(ProfileReadProblem(file_), std::nullopt);
    EXPECT_EQ(GetProfileString(file_, "Startup", "CK_real", "dflt"), "5");
    // A file that does not exist is no read problem: it reads as defaults and has nothing to
    // report.
    EXPECT_EQ(ProfileReadProblem(folder_ / "missing.ini"), std::nullopt);
}

// Without read permission (which binds every user but the superuser).
TEST_F(ProfileLimitTest, AFileWithoutReadPermissionIsUnreadable) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads any file; see the CLI's test";
    writeFile("[Startup]\nCK_real=5\n");
    // Only the owner's write bit is left, so the file can no longer be opened for reading.
    std::filesystem::permissions(file_, std::filesystem::perms::owner_write);
    EXPECT_EQ(ProfileReadProblem(file_), std::optional<std::string>("Permission denied"));
    EXPECT_EQ(GetProfileString(file_, "Startup", "CK_real", "dflt"), "dflt");
    EXPECT_FALSE(WriteProfileString(file_, "Startup", "CK_real", "1"));
}

using AtomicWriteTest = testing_support::TempFolderTest;

// Lists every name in the folder, so a left-over temporary file from the atomic write would show
// up as a second entry.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST_F(AtomicWriteTest, KeepsTheFilesPermissionsAndLeavesNoTemporaryFile) {
    writeFile("[Startup]\nCE_real=47\n");
    std::filesystem::permissions(file_, std::filesystem::perms(0640));
    ASSERT_TRUE(WriteProfileString(file_, "Startup", "CK_real", "1"));
    EXPECT_EQ(std::filesystem::status(file_).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(folderEntries(folder_), std::vector<std::string>{"Kalvex.ini"});
}

// A file without write permission stays as it is, also for the superuser (who passes every
// access check): the atomic write would otherwise replace it and drop its protection.
TEST_F(AtomicWriteTest, LeavesAFileWithoutWritePermission) {
    const std::string old = "[Startup]\nCE_real=47\n";
    for (const auto mode : {0444, 0400, 0000}) {
        writeFile(old);
        std::filesystem::permissions(file_, std::filesystem::perms(mode));
        // Without superuser rights a mode of 0000 also blocks reading, which the previous test
        // already covers.
        if (mode == 0000 && ::geteuid() != 0) continue;  // unreadable: tested above
        EXPECT_FALSE(WriteProfileString(file_, "Startup", "CK_real", "1")) << mode;
        EXPECT_EQ(std::filesystem::status(file_).permissions(), std::filesystem::perms(mode));
        std::filesystem::permissions(file_, std::filesystem::perms(0600));
        EXPECT_EQ(readFile(), old) << mode;
        EXPECT_EQ(folderEntries(folder_), std::vector<std::string>{"Kalvex.ini"});
    }
}

// A replaced file keeps its owner where the writer may set it (the superuser may).
TEST_F(AtomicWriteTest, KeepsTheFilesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser may give a file to another user";
    writeFile("[Startup]\n");
    // Hands the file to user and group 65534, which only the superuser may do, so the check is
    // whether the replacement gets the same owner.
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(WriteProfileString(file_, "Startup", "CK_real", "1"));
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(readFile(), "[Startup]\nCK_real=1\n");
}

TEST_F(AtomicWriteTest, WritesThroughASymbolicLink) {
    writeFile("[Startup]\n");
    const auto link = folder_ / "link.ini";
    std::filesystem::create_symlink(file_, link);
    ASSERT_TRUE(WriteProfileString(link, "Startup", "CK_real", "1"));
    // The link must still be a link, so the write replaced its target and not the link itself.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(), "[Startup]\nCK_real=1\n");
}

// A file-size limit makes the write of the new text fail half way, before any rename:
// the old file must stay whole and the partial temporary file must be gone.
TEST_F(AtomicWriteTest, AFailedWriteLeavesTheOldFileWhole) {
    const std::string old = "[Startup]\nCE_real=47\n";
    writeFile(old);
    const std::string longValue(200, '1');

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, going past the size limit makes the write call fail instead of ending
    // the process.
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 64 bytes is less than the new text, which holds the 200-character value, so the write fails
    // part way.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WriteProfileString(file_, "Startup", "CK_real", longValue);
    // The limit and the handler are restored before any expectation, so a failing check cannot
    // leave them in place for later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(), old);
    EXPECT_EQ(folderEntries(folder_), std::vector<std::string>{"Kalvex.ini"});
}

TEST_F(AtomicWriteTest, FailsWhenTheFolderIsMissing) {
    EXPECT_FALSE(WriteProfileString(folder_ / "missing" / "Kalvex.ini", "Startup", "K", "1"));
}

}  // namespace
}  // namespace kalvex
