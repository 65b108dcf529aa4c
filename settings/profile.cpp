#include "settings/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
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
        if (newline != std::string_view::npos) {
            const bool crlf = text.ends_with('\r');
            if (crlf) text.remove_suffix(1);
            line.end = crlf ? "\r\n" : "\n";
        }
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

std::optional<std::string> readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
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

// Replaces `file` by a file holding `content` so that a reader (or a crash) sees either
// the old text or the new one, never a mix: temporary file in the same folder, flushed
// to disk, then renamed over the old one.
bool replaceFile(const fs::path& file, std::string_view content) {
    // Through a symbolic link the file it points to is replaced, not the link.
    std::error_code ec;
    fs::path target = file;
    if (fs::symlink_status(file, ec).type() == fs::file_type::symlink) {
        target = fs::canonical(file, ec);
        if (ec) return false;
    }
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    struct stat old {};
    const bool hadOld = ::stat(target.c_str(), &old) == 0;

    static std::atomic<unsigned> serial{0};
    const fs::path temp = folder / ("." + target.filename().string() + ".tmp" +
                                    std::to_string(::getpid()) + "." + std::to_string(serial++));
    // 0666 lets the umask decide for a new file, as for any file the user creates.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = writeAll(fd, content);
    if (ok && hadOld) {
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        // Only the superuser may hand the file to another owner; elsewhere this fails
        // harmlessly and the writer owns the new file.
        [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    syncFolder(folder);
    return true;
}

}  // namespace

std::string GetProfileString(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::string_view defaultText) {
    std::string_view found = defaultText;
    const std::optional<std::string> content = readFile(file);
    const Profile profile = content ? parse(*content) : Profile{};
    const Position at = locate(profile, section, key);
    if (at.key) found = keyValue(profile.lines[*at.key].text)->value;
    return std::string(found.substr(0, kMaxValueLength));
}

bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value) {
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (ec) return false;
    std::optional<std::string> content = exists ? readFile(file) : std::string();
    if (!content) return false;

    Profile profile = parse(*content);
    auto& lines = profile.lines;
    // New lines follow the file's own line breaks.
    const std::string eol = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";
    const auto terminate = [&](size_t i) {
        if (lines[i].end.empty()) lines[i].end = eol;
    };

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
    return replaceFile(file, render(profile));
}

}  // namespace kalvex
