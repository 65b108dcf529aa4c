#include "settings/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_folder.h"

namespace kalvex {
namespace {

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

const std::string kLong(300, '7');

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
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF[Startup]\nCK_real=4\n", "Startup", "CK_real", "4"},
        ReadCase{"OnlyItsOwnSection", "[Startup]\nCE_real=1\n[Other]\nCK_real=9\n", "Startup",
                 "CK_real", "dflt"},
        ReadCase{"FirstOfTwoKeys", "[Startup]\nCK_real=1\nCK_real=2\n", "Startup", "CK_real", "1"},
        ReadCase{"CommentIsNoKey", "[Startup]\n;CK_real=1\n", "Startup", ";CK_real", "dflt"},
        ReadCase{"CutAt255", "[Startup]\nCK_real=" + kLong + "\n", "Startup", "CK_real",
                 kLong.substr(0, 255)}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ReadProfileDefaultTest, CutsTheDefaultTooAt255) {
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
    ASSERT_TRUE(WriteProfileString(file_, "Startup", c.key, c.value));
    EXPECT_EQ(readFile(), c.after);
    EXPECT_EQ(GetProfileString(file_, "Startup", c.key, "dflt"), c.value);
}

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
                  "\xEF\xBB\xBF[Other]\nx=1\n[Startup]\nCK_real=1\n"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

using AtomicWriteTest = testing_support::TempFolderTest;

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

TEST_F(AtomicWriteTest, WritesThroughASymbolicLink) {
    writeFile("[Startup]\n");
    const auto link = folder_ / "link.ini";
    std::filesystem::create_symlink(file_, link);
    ASSERT_TRUE(WriteProfileString(link, "Startup", "CK_real", "1"));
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
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WriteProfileString(file_, "Startup", "CK_real", longValue);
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
