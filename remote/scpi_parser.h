#pragma once
// The syntax of the remote interface, free of any I/O: bytes into lines, a line into
// program units (header and parameters), headers matched against command patterns, and
// numeric parameters. Every function here is pure or works on its own object only, so any
// malformed input is a unit test and the fuzzer needs no sockets.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "remote/scpi_error.h"

namespace kalvex::remote {

// Cuts one connection's byte stream into lines at '\n' (a '\r' before it is dropped).
// One connection's thread.
class LineAssembler {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    struct Line {
        std::string text;
        bool overrun = false;  // longer than kMaxLine: the text was dropped
    };

    // Takes the next bytes, whatever they are; returns the lines they complete, in order.
    // A line longer than kMaxLine is not stored: it comes back once, empty and marked as
    // overrun, when its '\n' arrives.
    std::vector<Line> feed(std::string_view bytes);

private:
    std::string partial_;
    bool overrun_ = false;
};

struct Parameter {
    bool quoted = false;  // string data; `text` is then its content, doubled quotes undone
    std::string text;     // otherwise the parameter as written, blanks around it removed
};

// One command or query of a line: "*IDN?", ":FUNC:IMP CSRS", "APER MED,4".
struct ProgramUnit {
    bool common = false;            // "*IDN?": path holds "IDN"
    bool rooted = false;            // written with a leading ':'
    std::vector<std::string> path;  // the mnemonics as written
    bool query = false;
    std::vector<Parameter> parameters;
};

// A unit, or the syntax error that stopped it (then `unit` is incomplete and not run).
struct ParsedUnit {
    ProgramUnit unit;
    ErrorEntry error;
};

inline constexpr std::size_t kMaxMnemonic = 12;

// Splits a line at ';' outside string data and parses each unit. A blank line has no units
// and a final ';' is allowed; any other empty unit is a syntax error.
std::vector<ParsedUnit> ParseProgramLine(std::string_view line);

// A command pattern: "*IDN?", ":FUNCtion:IMPedance[:TYPE]?". The upper-case letters of a
// node are its short form, the whole node its long form; a node in brackets may be left
// out; a final '?' makes it a query. Whether `unit` (its path and query mark) matches,
// letter case ignored.
bool HeaderMatches(std::string_view pattern, const ProgramUnit& unit);

// Decimal numeric data: [+|-]digits[.digits][E[+|-]digits], blanks allowed around the E and
// before a unit suffix; `unit` ("HZ") may follow, also with the multiplier K (kilo) or MA
// (mega; "MHZ" is mega as well, as is customary for hertz). Returns NoError and sets `value`;
// otherwise DataType for character data, InvalidCharacterInNumber for a malformed number or suffix,
// DataOutOfRange for a value beyond double.
ScpiError ParseNumber(std::string_view text, std::string_view unit, double& value);

}  // namespace kalvex::remote
