#include "settings/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace kalvex {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxValueLength = 255;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// One line of the file: its text and the line break that ended it ("" for a last line
// without one), so that untouched lines are written back byte for byte.
struct Line {
    std::string text;
    std::string end;
};

// The file split into lines, with a leading UTF-8 byte-order mark held apart so that it
// neither hides the first section header nor gets lost on writing.
struct Profile {
    std::string bom;
    std::vector<Line> lines;
};

Profile parse(std::string_view content) {
    Profile profile;
    if (content.starts_with(kUtf8Bom)) {
        profile.bom = kUtf8Bom;
        content.remove_prefix(kUtf8Bom.size());
    }
    while (!content.empty()) {
        const size_t newline = content.find('\n');
        Line line;
        std::string_view text = content.substr(0, newline);
        // A carriage return before the newline belongs to the line break, and so does one
        // that ends the file: a writer that appends a line completes it to CR LF, and the
        // line must read the same before and after.
        if (text.ends_with('\r')) {
            text.remove_suffix(1);
            line.end = "\r";
        }
        if (newline != std::string_view::npos) line.end += "\n";
        line.text = text;
        profile.lines.push_back(std::move(line));
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
    }
    return profile;
}

std::string_view trim(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The name of a section header line ("[name]"), or nothing for any other line.
std::optional<std::string_view> sectionName(std::string_view text) {
    text = trim(text);
    if (!text.starts_with('[')) return std::nullopt;
    text.remove_prefix(1);
    return trim(text.substr(0, text.find(']')));
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// A "key=value" line, blanks around both trimmed; comment lines and lines without "="
// hold no key.
std::optional<KeyValue> keyValue(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.front() == ';' || text.front() == '#') return std::nullopt;
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return KeyValue{trim(text.substr(0, equals)), trim(text.substr(equals + 1))};
}

// Where a key stands in the file. The first section of the name counts, and in it the
// first line of the key.
struct Position {
    std::optional<size_t> header;
    std::optional<size_t> key;
    size_t lastKeyLine = 0;  // the header's own index while the section holds no key
};

Position locate(const Profile& profile, std::string_view section, std::string_view key) {
    Position at;
    for (size_t i = 0; i < profile.lines.size(); ++i) {
        const std::string& text = profile.lines[i].text;
        if (const auto name = sectionName(text)) {
            if (at.header) break;
            if (equalsIgnoringCase(*name, section)) at.header = at.lastKeyLine = i;
            continue;
        }
        if (!at.header) continue;
        if (const auto entry = keyValue(text)) {
            at.lastKeyLine = i;
            if (!at.key && equalsIgnoringCase(entry->key, key)) at.key = i;
        }
    }
    return at;
}

// What reading the file gave: its text, or that it does not exist, or why it cannot be read.
struct FileText {
    enum class State { Read, Missing, Unreadable } state = State::Missing;
    std::string text;     // when Read
    std::string problem;  // when Unreadable
};

FileText unreadable(std::string problem) {
    return {FileText::State::Unreadable, {}, std::move(problem)};
}

// Reads at most kMaxProfileBytes of a regular file. Opened without blocking, so that a FIFO
// does not wait for a writer, and refused unless regular, so that a device such as
// /dev/zero is never read at all.
FileText readFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a path through a missing folder, reads as the defaults.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return unreadable(std::strerror(errno));
    }
    FileText result = [fd] {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return unreadable(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) return unreadable(std::strerror(EISDIR));
        if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
        const std::string tooLarge =
            "larger than " + std::to_string(kMaxProfileBytes >> 20) + " MiB";
        if (st.st_size > static_cast<off_t>(kMaxProfileBytes)) return unreadable(tooLarge);
        // Read to the end, which also tells a file that grew since fstat.
        std::string text;
        text.reserve(static_cast<size_t>(st.st_size));
        char chunk[4096];
        while (true) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return unreadable(std::strerror(errno));
            if (n == 0) break;
            text.append(chunk, static_cast<size_t>(n));
            if (text.size() > kMaxProfileBytes) return unreadable(tooLarge);
        }
        return FileText{FileText::State::Read, std::move(text), {}};
    }();
    ::close(fd);
    return result;
}

std::string render(const Profile& profile) {
    std::string out = profile.bom;
    for (const Line& line : profile.lines) out += line.text + line.end;
    return out;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Makes the rename itself durable; the new file is in place whether or not this works.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string errnoText() { return std::strerror(errno); }

// Rewrites the existing file `target` through its own descriptor, for a folder that takes no
// new file. The new text goes out in one write from the start, padded with line breaks to the
// old length, and only then is the file cut to the new length: a process killed between the
// two leaves the new lines followed by empty ones, which read the same. A file of a few hundred
// bytes is one page, so the write itself is not torn by a kill (a power cut may tear it).
std::optional<std::string> rewriteInPlace(const fs::path& target, std::string_view content) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errnoText();
    std::optional<std::string> problem;
    struct stat st {};
    if (::fstat(fd, &st) != 0) problem = errnoText();
    std::string text(content);
    if (!problem && static_cast<off_t>(text.size()) < st.st_size) {
        text.append(static_cast<size_t>(st.st_size) - text.size(), '\n');
    }
    if (!problem) {
        const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
        if (n != static_cast<ssize_t>(text.size())) problem = n < 0 ? errnoText() : "short write";
    }
    if (!problem && ::fsync(fd) != 0) problem = errnoText();
    if (!problem && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
        problem = errnoText();
    }
    if (!problem && ::fsync(fd) != 0) problem = errnoText();
    if (::close(fd) != 0 && !problem) problem = errnoText();
    return problem;
}

// Replaces `file` by a file holding `content` so that a reader (or a crash) sees either
// the old text or the new one, never a mix: temporary file in the same folder, flushed
// to disk, then renamed over the old one. Where the folder takes no new file but the file
// itself may be written, the file is rewritten in place instead. Nothing on success, else why.
std::optional<std::string> replaceFile(const fs::path& file, std::string_view content) {
    // Through a symbolic link the file it points to is replaced, not the link.
    std::error_code ec;
    fs::path target = file;
    if (fs::symlink_status(file, ec).type() == fs::file_type::symlink) {
        target = fs::canonical(file, ec);
        if (ec) return ec.message();
    }
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    struct stat old {};
    const bool hadOld = ::stat(target.c_str(), &old) == 0;
    // A file the user may not write is not replaced, though the folder would allow it. The
    // mode bits count as well as the access check, because the superuser passes that check
    // for every file: a file without any write permission is protected from everyone.
    if (hadOld && ((old.st_mode & 0222) == 0 ||
                   ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
        return std::string(std::strerror(EACCES));
    }

    static std::atomic<unsigned> serial{0};
    const fs::path temp = folder / ("." + target.filename().string() + ".tmp" +
                                    std::to_string(::getpid()) + "." + std::to_string(serial++));
    // 0666 lets the umask decide for a new file, as for any file the user creates.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        if (hadOld && S_ISREG(old.st_mode) && (error == EACCES || error == EPERM)) {
            return rewriteInPlace(target, content);
        }
        return std::string(std::strerror(error));
    }
    bool ok = writeAll(fd, content);
    if (ok && hadOld) {
        // Only the superuser may hand the file to another owner; elsewhere this fails
        // harmlessly and the writer owns the new file. Before the mode, which a change of
        // owner may clear bits of.
        [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        const std::string problem = errnoText();
        ::unlink(temp.c_str());
        return problem;
    }
    syncFolder(folder);
    return std::nullopt;
}

// Holds an exclusive lock on the file's folder for as long as it lives, so that two
// processes read, change and write the file one after the other. The folder, not the
// file, because the file is replaced by another one on every write, and not a lock file
// beside it, which a read-only folder could not take. Without a lock (a folder that cannot
// be opened) the write goes on unserialised.
class FolderLock {
public:
    explicit FolderLock(const fs::path& file) {
        fs::path folder = file.parent_path();
        if (folder.empty()) folder = ".";
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

std::optional<std::string_view> valueIn(const Profile& profile, std::string_view section,
                                        std::string_view key) {
    const Position at = locate(profile, section, key);
    if (!at.key) return std::nullopt;
    return keyValue(profile.lines[*at.key].text)->value;
}

}  // namespace

std::optional<std::string> ProfileReadProblem(const std::filesystem::path& file) {
    FileText content = readFile(file);
    if (content.state != FileText::State::Unreadable) return std::nullopt;
    return std::move(content.problem);
}

std::string GetProfileString(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::string_view defaultText) {
    const FileText content = readFile(file);
    const Profile profile =
        content.state == FileText::State::Read ? parse(content.text) : Profile{};
    const std::string_view found = valueIn(profile, section, key).value_or(defaultText);
    return std::string(found.substr(0, kMaxValueLength));
}

std::optional<std::string> WriteProfileStrings(const std::filesystem::path& file,
                                               std::string_view section,
                                               const std::vector<ProfileEntry>& entries) {
    const FolderLock lock(file);
    // The other lines are kept, so a file that cannot be read cannot be written either.
    const FileText content = readFile(file);
    if (content.state == FileText::State::Unreadable) return content.problem;

    Profile profile = parse(content.text);
    auto& lines = profile.lines;
    // New lines follow the file's own line breaks.
    const std::string eol = !lines.empty() && lines.front().end.starts_with('\r') ? "\r\n" : "\n";
    // Ends the last line before a line is added after it; a lone CR that ends the file
    // becomes CR LF.
    const auto terminate = [&](size_t i) {
        if (lines[i].end.empty()) lines[i].end = eol;
        if (lines[i].end == "\r") lines[i].end = "\r\n";
    };

    for (const ProfileEntry& entry : entries) {
        const std::string_view key = entry.key;
        const std::string_view value = entry.value;
        const Position at = locate(profile, section, key);
        if (at.key) {
            // The key keeps its spelling in the file; only the value changes.
            Line& line = lines[*at.key];
            line.text = std::string(keyValue(line.text)->key) + "=" + std::string(value);
        } else if (at.header) {
            terminate(at.lastKeyLine);
            const auto after = lines.begin() + static_cast<std::ptrdiff_t>(at.lastKeyLine) + 1;
            lines.insert(after, Line{std::string(key) + "=" + std::string(value), eol});
        } else {
            if (!lines.empty()) terminate(lines.size() - 1);
            lines.push_back(Line{"[" + std::string(section) + "]", eol});
            lines.push_back(Line{std::string(key) + "=" + std::string(value), eol});
        }
    }
    // The new text must give every value back as a reader sees it; a key or value that breaks
    // the line structure (a line break, an "=" in the key) leaves the file as it was. A key
    // given twice reads as its last value.
    const std::string text = render(profile);
    const Profile written = parse(text);
    for (size_t i = 0; i < entries.size(); ++i) {
        const ProfileEntry& entry = entries[i];
        bool later = false;
        for (size_t j = i + 1; j < entries.size(); ++j) {
            later = later || equalsIgnoringCase(entries[j].key, entry.key);
        }
        if (!later && valueIn(written, section, entry.key) != trim(entry.value)) {
            return "\"" + entry.key + "\" cannot hold that value";
        }
    }
    return replaceFile(file, text);
}

bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value) {
    return !WriteProfileStrings(file, section, {{std::string(key), std::string(value)}});
}

}  // namespace kalvex
