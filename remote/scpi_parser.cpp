/*
 * Turns a connection's bytes into parsed commands: LineAssembler cuts the stream into bounded
 * lines, ParseProgramLine splits a line at ';' outside string data and parses each unit into
 * header path, query mark and parameters, HeaderMatches tests a unit against a command pattern of
 * short and long forms with optional nodes, and ParseNumber reads a numeric parameter with an
 * optional unit suffix. Failures come back as ErrorEntry values whose details are short slices of
 * the input. Only LineAssembler keeps state between calls, its unfinished line.
 */
#include "remote/scpi_parser.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace kalvex::remote {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Space is excluded, so parseParameter admits blanks through isBlank separately.
bool isPrintable(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
}

bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Only spaces and tabs are trimmed; a '\r' before the newline is removed by LineAssembler instead.
std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Splits at `sep` outside string data ('...' or "..."). False when a string is not closed.
bool splitOutsideStrings(std::string_view text, char sep, std::vector<std::string_view>& parts) {
    // The parts are views into `text`; with an unclosed string the last part runs to the end and
    // the result is false. Example: TEXT 'a;b';FREQ 1 splits into TEXT 'a;b' and FREQ 1.
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            // A doubled quote inside string data is one quote: closing and reopening at once
            // gives the same split.
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == sep) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return quote == 0;
}

ErrorEntry fail(ScpiError code, std::string_view detail) { return {code, std::string(detail)}; }

// One parameter, already trimmed and not empty.
std::optional<ErrorEntry> parseParameter(std::string_view text, Parameter& out) {
    // A quoted parameter keeps its text without the quotes and with doubled quotes made single, so
    // 'a''b' gives a'b; its closing quote must be the last character, else it fails as invalid
    // string data. An unquoted one is kept verbatim, inner blanks included, and fails only on
    // control or non-ASCII bytes.
    const char first = text.front();
    if (first == '"' || first == '\'') {
        out.quoted = true;
        std::size_t i = 1;
        for (; i < text.size(); ++i) {
            if (text[i] != first) {
                out.text += text[i];
            } else if (i + 1 < text.size() && text[i + 1] == first) {
                out.text += first;
                ++i;
            } else {
                break;
            }
        }
        if (i + 1 != text.size()) return fail(ScpiError::InvalidStringData, text);
        return std::nullopt;
    }
    for (const char c : text) {
        if (!isPrintable(c) && !isBlank(c)) return fail(ScpiError::InvalidCharacter, text);
    }
    out.text = std::string(text);
    return std::nullopt;
}

// A common unit is '*' and letters only ("*RST" gives path {RST}); otherwise an optional ':' and
// mnemonics joined by ':', each a letter followed by letters, digits or '_'. After an optional '?'
// the header must end or be followed by a blank, and the rest is split at ',' into parameters:
// ":FUNC:IMP ZTD" gives rooted, path {FUNC, IMP} and one parameter.
ParsedUnit parseUnit(std::string_view text) {
    ParsedUnit parsed;
    ProgramUnit& u = parsed.unit;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    if (at(i) == '*') {
        u.common = true;
        ++i;
        const std::size_t start = i;
        while (i < text.size() && isAlpha(text[i])) ++i;
        if (i == start) {
            parsed.error = fail(ScpiError::Syntax, text.substr(0, 12));
            return parsed;
        }
        if (i - start > kMaxMnemonic) {
            parsed.error = fail(ScpiError::MnemonicTooLong, text.substr(0, kMaxMnemonic + 1));
            return parsed;
        }
        u.path.emplace_back(text.substr(start, i - start));
    } else {
        if (at(i) == ':') {
            u.rooted = true;
            ++i;
        }
        while (true) {
            const std::size_t start = i;
            while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '_')) {
                ++i;
            }
            const std::string_view mnemonic = text.substr(start, i - start);
            if (mnemonic.empty() || !isAlpha(mnemonic.front())) {
                // "FUNC:", "FUNC::IMP" and "2FUNC" are malformed headers; a byte that may not
                // stand in a header at all ("FU&NC", binary) is an invalid character.
                const char c = at(i);
                const bool structural =
                    !mnemonic.empty() || i >= text.size() || c == ':' || c == '?' || isBlank(c);
                parsed.error = fail(structural ? ScpiError::Syntax : ScpiError::InvalidCharacter,
                                    text.substr(0, 40));
                return parsed;
            }
            if (mnemonic.size() > kMaxMnemonic) {
                parsed.error =
                    fail(ScpiError::MnemonicTooLong, mnemonic.substr(0, kMaxMnemonic + 1));
                return parsed;
            }
            u.path.emplace_back(mnemonic);
            if (at(i) != ':') break;
            ++i;
        }
    }
    if (at(i) == '?') {
        u.query = true;
        ++i;
    }
    if (i < text.size() && !isBlank(text[i])) {
        // "*IDN?x" is a malformed header, "FREQ,1" a wrong separator, "FU&NC" or a binary
        // byte a character that has no place in a header.
        const char c = text[i];
        parsed.error =
            fail(c == ','                                             ? ScpiError::InvalidSeparator
                 : (isAlpha(c) || isDigit(c) || c == '?' || c == '*') ? ScpiError::Syntax
                                                                      : ScpiError::InvalidCharacter,
                 text.substr(0, 40));
        return parsed;
    }
    const std::string_view rest = trim(text.substr(i));
    if (rest.empty()) return parsed;
    std::vector<std::string_view> parts;
    // ParseProgramLine has already turned a unit with an open string into an error, so this
    // split's result is not checked.
    splitOutsideStrings(rest, ',', parts);
    for (std::string_view part : parts) {
        part = trim(part);
        if (part.empty()) {
            parsed.error = fail(ScpiError::MissingParameter, rest.substr(0, 40));
            return parsed;
        }
        Parameter p;
        if (auto error = parseParameter(part, p)) {
            parsed.error = *error;
            return parsed;
        }
        u.parameters.push_back(std::move(p));
    }
    return parsed;
}

// One level of a pattern: its uppercase letters as written give the short form, all its letters
// uppercased the long form.
struct Node {
    std::string shortForm;
    std::string longForm;
    bool optional = false;
};

// A pattern written as [:SENSe]:FREQuency gives an optional node SENS/SENSE and a required node
// FREQ/FREQUENCY; '[' marks a node optional, and ':' and ']' are skipped.
std::vector<Node> patternNodes(std::string_view pattern) {
    std::vector<Node> nodes;
    std::size_t i = 0;
    while (i < pattern.size()) {
        Node node;
        if (pattern[i] == '[') {
            node.optional = true;
            ++i;
        }
        if (i < pattern.size() && pattern[i] == ':') ++i;
        while (i < pattern.size() && isAlpha(pattern[i])) {
            const char c = pattern[i++];
            node.longForm += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (std::isupper(static_cast<unsigned char>(c)) != 0) node.shortForm += c;
        }
        if (i < pattern.size() && pattern[i] == ']') ++i;
        nodes.push_back(std::move(node));
    }
    return nodes;
}

bool matchFrom(const std::vector<Node>& nodes, std::size_t n, const std::vector<std::string>& path,
               std::size_t p) {
    // A node matches the next path word in either form, case-insensitively, or, when optional, is
    // skipped; consuming the word is tried first, skipping on failure, and the match holds only if
    // nodes and path run out together. Path {freq} against the example above skips SENS and
    // matches FREQ; FREQU matches neither form.
    if (n == nodes.size()) return p == path.size();
    const Node& node = nodes[n];
    if (p < path.size()) {
        const std::string word = upper(path[p]);
        if ((word == node.shortForm || word == node.longForm) &&
            matchFrom(nodes, n + 1, path, p + 1)) {
            return true;
        }
    }
    return node.optional && matchFrom(nodes, n + 1, path, p);
}

}  // namespace

std::vector<LineAssembler::Line> LineAssembler::feed(std::string_view bytes) {
    std::vector<Line> lines;
    while (!bytes.empty()) {
        // partial_ carries an unfinished line across calls; bytes after the last '\n' stay there
        // for the next feed.
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (!overrun_) {
            // A line that would pass kMaxLine is dropped with its memory released, the rest of it
            // is discarded up to its '\n', and there it is reported once with overrun set and no
            // text.
            if (partial_.size() + piece.size() > kMaxLine) {
                overrun_ = true;
                partial_.clear();
                partial_.shrink_to_fit();
            } else {
                partial_.append(piece);
            }
        }
        if (end == std::string_view::npos) break;
        Line line;
        line.overrun = overrun_;
        if (!overrun_) {
            // A CR before the LF is removed here; the length test above counted it.
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            line.text = std::move(partial_);
        }
        partial_.clear();
        overrun_ = false;
        lines.push_back(std::move(line));
        bytes.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<ParsedUnit> ParseProgramLine(std::string_view line) {
    std::vector<ParsedUnit> units;
    std::vector<std::string_view> parts;
    const bool closed = splitOutsideStrings(line, ';', parts);
    // A blank line is an empty message, and one ';' may end a line ("FREQ 11025;"); any other
    // empty unit (";;", a leading ';') is malformed.
    if (parts.size() > 1 && trim(parts.back()).empty()) parts.pop_back();
    // "FREQ 11025;" gives one unit, "FREQ 1;;FUNC" a unit, a syntax error and a unit, and a blank
    // line none. An unclosed string fails only the last unit; those before it are still parsed.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string_view text = trim(parts[k]);
        if (text.empty()) {
            if (parts.size() == 1) continue;
            ParsedUnit empty;
            empty.error = fail(ScpiError::Syntax, "empty command between ';'");
            units.push_back(std::move(empty));
            continue;
        }
        if (!closed && k + 1 == parts.size()) {
            ParsedUnit open;
            open.error = fail(ScpiError::InvalidStringData, text.substr(0, 40));
            units.push_back(std::move(open));
            continue;
        }
        units.push_back(parseUnit(text));
    }
    return units;
}

bool HeaderMatches(std::string_view pattern, const ProgramUnit& unit) {
    bool query = false;
    // The pattern's '?' must agree with the unit's query mark, and a '*' pattern with a common
    // unit; the unit's leading ':' plays no part in the match.
    if (!pattern.empty() && pattern.back() == '?') {
        query = true;
        pattern.remove_suffix(1);
    }
    if (query != unit.query) return false;
    const bool common = !pattern.empty() && pattern.front() == '*';
    if (common != unit.common) return false;
    if (common) return unit.path.size() == 1 && upper(unit.path[0]) == upper(pattern.substr(1));
    return matchFrom(patternNodes(pattern), 0, unit.path, 0);
}

ScpiError ParseNumber(std::string_view text, std::string_view unit, double& value) {
    // Text beginning with a letter is a data type error rather than a bad number; a mantissa needs
    // at least one digit, so "." or "-" fails.
    if (text.empty()) return ScpiError::NumericData;
    if (isAlpha(text.front())) return ScpiError::DataType;
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        return i - start;
    };
    if (text[i] == '+' || text[i] == '-') ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return ScpiError::InvalidCharacterInNumber;
    std::string number(text.substr(0, i));
    // The exponent: white space may stand on either side of its E ("1.5 E -3"), not between
    // its sign and its digits.
    const std::size_t mark = i;
    while (i < text.size() && isBlank(text[i])) ++i;
    // "1.5 E -3" builds the number 1.5E-3; without an E, i returns to before the blanks, which
    // trim then drops from the suffix.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        while (i < text.size() && isBlank(text[i])) ++i;
        const std::size_t sign = i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // "1E" alone is a malformed exponent, not an "E" suffix.
        if (digits() == 0) return ScpiError::InvalidCharacterInNumber;
        number += 'E';
        number += text.substr(sign, i - sign);
    } else {
        i = mark;
    }
    std::string_view suffix = trim(text.substr(i));
    double scale = 1;
    // The suffix must be the unit, K before it (×1e3) or MA before it (×1e6), case-insensitively,
    // and for HZ also MHZ (×1e6): "1.5 kHz" with unit HZ gives 1500. Any suffix where no unit is
    // expected fails.
    if (!suffix.empty()) {
        const std::string s = upper(suffix);
        const std::string u = upper(unit);
        if (u.empty()) return ScpiError::InvalidCharacterInNumber;
        if (s == u) {
            scale = 1;
        } else if (s == "K" + u) {
            scale = 1e3;
        } else if (s == "MA" + u || (u == "HZ" && s == "MHZ")) {
            scale = 1e6;
        } else {
            return ScpiError::InvalidCharacterInNumber;
        }
    }
    errno = 0;
    char* end = nullptr;
    // strtod must consume the whole rebuilt number. ERANGE with a magnitude above 1 is overflow
    // and out of range, while an underflow is taken as strtod returns it; a scale that overflows,
    // such as 1E305 with the MA prefix, also fails as out of range.
    const double v = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return ScpiError::InvalidCharacterInNumber;
    if (errno == ERANGE && std::fabs(v) > 1) return ScpiError::DataOutOfRange;
    value = v * scale;
    if (!std::isfinite(value)) return ScpiError::DataOutOfRange;
    return ScpiError::NoError;
}

}  // namespace kalvex::remote
