// The settings file's reader and writer on any file content: a write either completes with
// its key readable and every other line kept byte for byte, or leaves the file as it was;
// keys the write did not touch read as before.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "settings/profile.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_temp.h"

namespace {

using kalvex::fuzz::shown;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

void writeAll(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    FUZZ_CHECK(out.good(), file.string());
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A section or key name the program could write: letters, digits and a few marks, blanks
// only inside. Often one of a few fixed names, so that the file's own names are met.
std::string pickName(FuzzedDataProvider& in, const std::array<const char*, 4>& usual) {
    const uint8_t choice = in.ConsumeIntegral<uint8_t>();
    if (choice < 2 * usual.size()) return usual[choice % usual.size()];
    std::string name;
    for (char c : in.ConsumeRandomLengthString(16)) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ' || c == '.') {
            name += c;
        }
    }
    name = std::string(trim(name));
    return name.empty() ? usual[0] : name;
}

// A value as a line can hold it: no line breaks, no blanks at either end.
std::string pickValue(FuzzedDataProvider& in) {
    std::string value;
    for (char c : in.ConsumeRandomLengthString(300)) {
        if (c != '\n' && c != '\r') value += c;
    }
    return std::string(trim(value));
}

// The file cut after each "\n", the break kept with its line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string::npos ? text.size() : newline + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// A lone CR can only end the file's last piece, and there it ends the line, as the reader takes it.
std::string lineEnd(const std::string& line) {
    if (line.ends_with("\r\n")) return "\r\n";
    if (line.ends_with('\n')) return "\n";
    if (line.ends_with('\r')) return "\r";
    return "";
}

bool endsInBreak(const std::string& line, std::string_view text) {
    return line == std::string(text) + "\n" || line == std::string(text) + "\r\n";
}

// The lines that differ between the old and the new file are exactly what the write of
// key=value into section may change: the key's own line replaced, or a key line (after a
// new section header, when the section was missing) inserted, the old last line ended by
// a line break first when it had none.
void checkOnlyTheKeyChanged(const std::string& before, const std::string& after,
                            const std::string& section, const std::string& key,
                            const std::string& value) {
    // A byte-order mark belongs to the file, not to its first line: kept, and lines start after it.
    // Only the first one is the mark; a second is text of the first line.
    static const std::string kBom = "\xEF\xBB\xBF";
    const size_t start = before.starts_with(kBom) ? kBom.size() : 0;
    FUZZ_CHECK(after.substr(0, start) == before.substr(0, start),
               "before " + shown(before) + "\nafter  " + shown(after));
    const std::vector<std::string> a = lines(before.substr(start)), b = lines(after.substr(start));
    size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    size_t suffix = 0;
    while (prefix + suffix < a.size() && prefix + suffix < b.size() &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
        ++suffix;
    }
    const std::vector<std::string> removed(a.begin() + prefix, a.end() - suffix);
    std::vector<std::string> added(b.begin() + prefix, b.end() - suffix);
    const std::string detail = "before " + shown(before) + "\nafter  " + shown(after);
    const std::string keyLine = key + "=" + value;
    if (removed.empty() && added.empty()) return;  // the key held this very line already

    if (removed.size() == 1 && added.size() == 1 && removed[0].find('=') != std::string::npos) {
        const std::string& old = removed[0];
        const std::string oldEnd = lineEnd(old);
        const std::string oldKey(trim(old.substr(0, old.find('='))));
        FUZZ_CHECK(sameIgnoringCase(oldKey, key), detail);
        FUZZ_CHECK(added[0] == oldKey + "=" + value + oldEnd, detail);
        return;
    }
    if (removed.size() == 1) {
        // The old last line, now ended.
        const std::string end = lineEnd(removed[0]);
        FUZZ_CHECK(prefix + 1 == a.size() && (end.empty() || end == "\r"), detail);
        FUZZ_CHECK(!added.empty() && endsInBreak(added[0], removed[0]), detail);
        added.erase(added.begin());
    }
    FUZZ_CHECK(removed.size() <= 1, detail);
    FUZZ_CHECK(added.size() == 1 || added.size() == 2, detail);
    if (added.size() == 2) FUZZ_CHECK(endsInBreak(added[0], "[" + section + "]"), detail);
    FUZZ_CHECK(endsInBreak(added.back(), keyLine), detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path file = kalvex::fuzz::TempFolder() / "Kalvex.ini";
    static constexpr std::array<const char*, 4> kSections = {"Startup", "STARTUP", "Other", "s"};
    static constexpr std::array<const char*, 4> kKeys = {"CE_real", "ce_REAL", "Z0_imag", "k"};

    FuzzedDataProvider in(data, size);
    const bool exists = in.ConsumeBool();
    const std::string section = pickName(in, kSections);
    const std::string key = pickName(in, kKeys);
    const std::string value = pickValue(in);
    const std::string otherSection = pickName(in, kSections);
    const std::string otherKey = pickName(in, kKeys);
    const std::string content = in.ConsumeRemainingBytesAsString();

    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (exists) writeAll(file, content);
    const std::string before = exists ? content : "";

    constexpr std::string_view kMissing = "\x01missing";
    const std::string otherBefore =
        kalvex::GetProfileString(file, otherSection, otherKey, kMissing);
    FUZZ_CHECK(otherBefore.size() <= 255, shown(otherBefore));

    const bool written = kalvex::WriteProfileString(file, section, key, value);
    const std::string after = readAll(file);
    const std::string detail = "[" + section + "] " + key + "=" + value + "\nbefore " +
                               shown(before) + "\nafter  " + shown(after);
    if (!written) {
        FUZZ_CHECK(after == before, detail);
        return 0;
    }
    FUZZ_CHECK(kalvex::GetProfileString(file, section, key, kMissing) == value.substr(0, 255),
               detail);
    checkOnlyTheKeyChanged(before, after, section, key, value);
    if (!sameIgnoringCase(otherSection, section) || !sameIgnoringCase(otherKey, key)) {
        FUZZ_CHECK(
            kalvex::GetProfileString(file, otherSection, otherKey, kMissing) == otherBefore,
            "[" + otherSection + "] " + otherKey + " was " + shown(otherBefore) + "\n" + detail);
    }
    return 0;
}
