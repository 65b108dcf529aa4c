/*
 * Turns each processed block into one line of text, CSV or JSON on the output stream. Text rows
 * show the two panel readouts (coloured with ANSI codes when asked), the pass error or the LCR
 * line. CSV and JSON rows are both built from the single ordered field list of fieldsOf, so the
 * header that begin writes must name the same columns in the same order, and begin must come
 * before the first CSV row. Numbers go out bare; strings are quoted and escaped for their format.
 * An absent value becomes an empty CSV cell or a JSON null, and every row is flushed as soon as it
 * is written.
 */
#include "cli/output.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "cli/lcr_rows.h"
#include "core/shortest_text.h"

namespace kalvex::cli {

namespace {

// A field of a row: a string, a number already in its text form, or nothing.
struct Field {
    const char* name;
    // Empty means the cell is written as an empty CSV cell or as JSON null.
    std::optional<std::string> value;
    // When true the value is written unquoted, so it must already be valid numeric text.
    bool number = false;
};

// Quotes only when the text holds a comma, quote, CR or LF, doubling inner quotes: a"b becomes
// "a""b".
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// The order of pushes here is the column order and must match begin: 14 instrument columns, then 7
// more when lcr is given.
std::vector<Field> fieldsOf(int block, MeasurementMode mode, const PassResult& r,
                            const LcrColumns* lcr) {
    std::vector<Field> f = {{"block", std::to_string(block), true}, {"mode", ModeName(mode)}};
    // On a failed pass every instrument reading is left empty, so a row never shows numbers from a
    // pass that stopped.
    const bool ok = !r.error;
    auto text = [&](const char* name, const std::optional<Readout>& p, bool color) {
        std::optional<std::string> v;
        if (ok && p) v = color ? ColorText(p->color) : p->text;
        f.push_back({name, v});
    };
    text("panel1", r.panel1, false);
    text("panel1_color", r.panel1, true);
    text("panel3", r.panel3, false);
    text("panel3_color", r.panel3, true);
    // Indexes 0 to 3 of the impedance array are written under these names in this order.
    static constexpr std::array<const char*, 4> kImpedance = {"R1", "X1", "R2", "X2"};
    for (std::size_t i = 0; i < kImpedance.size(); ++i) {
        std::optional<std::string> v;
        if (ok && r.impedance) v = NumberText((*r.impedance)[i]);
        f.push_back({kImpedance[i], v, true});
    }
    std::optional<std::string> needle, level, overload;
    if (ok && r.drawnNeedle) needle = NumberText(*r.drawnNeedle);
    if (ok && r.level) {
        level = std::to_string(r.level->bar);
        // Overload is "1" when the mark is positive, else "0"; both cells stay empty when there is
        // no level.
        overload = r.level->mark > 0 ? "1" : "0";
    }
    f.push_back({"needle", needle, true});
    f.push_back({"level", level, true});
    f.push_back({"overload", overload, true});
    if (!lcr) {
        f.push_back({"error", r.error});
        return f;
    }
    // The pass's own error first; a function that failed on a good pass says so in its place.
    f.push_back({"error", r.error ? r.error : lcr->error});
    f.push_back({"function", std::string(LcrFunctionName(lcr->function))});
    f.push_back({"tone", NumberText(ToneFrequency(lcr->tone)), true});
    const std::optional<LcrResult>& v = lcr->result;
    auto number = [&](const char* name, double part) {
        f.push_back({name, v ? std::optional(NumberText(part)) : std::nullopt, true});
    };
    // The 0 is never written: without a result the lambda stores no value at all.
    number("a", v ? v->value.a : 0);
    number("b", v ? v->value.b : 0);
    // One block measures no spread: its uncertainty is unknown, not zero.
    const bool measured = v && lcr->averaged > 1;
    f.push_back({"a_uncertainty",
                 measured ? std::optional(NumberText(v->uncertainty.a)) : std::nullopt, true});
    f.push_back({"b_uncertainty",
                 measured ? std::optional(NumberText(v->uncertainty.b)) : std::nullopt, true});
    f.push_back({"blocks", std::to_string(lcr->averaged), true});
    return f;
}

// Bold 24-bit foreground taken from the colour's low, middle and high bytes as red, green and
// blue, on a black background, then reset so later text is not coloured.
std::string ansiPanel(const Readout& p) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "\x1b[1;38;2;%u;%u;%u;48;2;0;0;0m", p.color & 0xFFu,
                  (p.color >> 8) & 0xFFu, (p.color >> 16) & 0xFFu);
    return prefix + p.text + "\x1b[0m";
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + '"';
}

const char* ModeName(MeasurementMode mode) {
    switch (mode) {
        case MeasurementMode::R:
            return "R";
        case MeasurementMode::L:
            return "L";
        case MeasurementMode::C:
            return "C";
        case MeasurementMode::Ref:
            return "Ref.";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// 0x00332211 gives "#112233"; the 8-byte buffer holds the seven characters and the terminating NUL
// exactly.
std::string ColorText(uint32_t color) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", color & 0xFFu, (color >> 8) & 0xFFu,
                  (color >> 16) & 0xFFu);
    return buf;
}

std::string NumberText(float value) {
    std::array<char, 32> buf{};
    // to_chars ignores the locale, so the decimal point is always a dot; 32 bytes hold nine digits
    // with sign, point and exponent.
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, 9);
    // to_chars writes no NUL, so the end pointer it returns marks the length.
    return std::string(buf.data(), res.ptr);
}

std::string NumberText(double value) { return ShortestText(value); }

RowWriter::RowWriter(std::FILE* out, OutputFormat format, bool ansi, bool lcr)
    : out_(out), format_(format), ansi_(ansi), lcr_(lcr) {}

void RowWriter::begin() {
    // Text and JSON have no header line.
    if (format_ != OutputFormat::Csv) return;
    std::fputs(
        "block,mode,panel1,panel1_color,panel3,panel3_color,R1,X1,R2,X2,needle,level,"
        "overload,error",
        out_);
    std::fputs(lcr_ ? ",function,tone,a,b,a_uncertainty,b_uncertainty,blocks\n" : "\n", out_);
}

void RowWriter::row(int block, MeasurementMode mode, const PassResult& result,
                    const LcrColumns* lcr) {
    // A writer made without lcr drops any columns passed in, so every row keeps the shape of its
    // header.
    if (!lcr_) lcr = nullptr;
    std::string line;
    if (format_ == OutputFormat::Text) {
        line = "block " + std::to_string(block) + ": ";
        if (lcr) {
            // In text form the LCR line stands for the whole row, and is given the pass error to
            // report.
            line += LcrLine(*lcr, result.error);
        } else if (result.error) {
            line += "error: " + *result.error;
        } else if (result.panel1 && result.panel3) {
            const Readout& p1 = *result.panel1;
            const Readout& p3 = *result.panel3;
            line += ansi_ ? ansiPanel(p1) + "  " + ansiPanel(p3) : p1.text + "  " + p3.text;
        }
    } else {
        const bool csv = format_ == OutputFormat::Csv;
        line = csv ? "" : "{";
        bool first = true;
        for (const Field& f : fieldsOf(block, mode, result, lcr)) {
            if (!first) line += ',';
            first = false;
            if (!csv) line += JsonString(f.name) + ':';
            if (!f.value) {
                line += csv ? "" : "null";
            } else {
                // The number flag alone decides quoting: strings are CSV-quoted only when needed,
                // but always quoted in JSON.
                line += f.number ? *f.value : csv ? csvField(*f.value) : JsonString(*f.value);
            }
        }
        if (!csv) line += '}';
    }
    line += '\n';
    std::fputs(line.c_str(), out_);
    // Flushing each row lets a reader on a pipe see every block as soon as it is processed.
    std::fflush(out_);
}

}  // namespace kalvex::cli
