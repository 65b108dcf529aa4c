// The remote interface's syntax without sockets: lines, program units, header patterns,
// numbers and the error queue.

#include "remote/scpi_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/scpi_error.h"

namespace kalvex::remote {
namespace {

// The first feed has no newline, so nothing comes back and "*ID" is held; the second feed finishes
// it as "*IDN?" without its '\r', returns "FREQ 11025" whole and holds ":FETC" until the third
// feed ends it.
TEST(LineAssembler, LinesCompleteAcrossReadsAndDropTheCarriageReturn) {
    LineAssembler lines;
    EXPECT_TRUE(lines.feed("*ID").empty());
    const auto first = lines.feed("N?\r\nFREQ 11025\n:FETC");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].text, "*IDN?");
    EXPECT_EQ(first[1].text, "FREQ 11025");
    // The second newline ends a line with nothing in it, which still comes back, as empty text.
    const auto second = lines.feed("?\n\n");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].text, ":FETC?");
    EXPECT_EQ(second[1].text, "");
}

// The two lengths sit on either side of the limit: exactly kMaxLine must come back whole, kMaxLine
// + 1 must not.
TEST(LineAssembler, ALineOverTheLimitComesBackOnceAsOverrunAndTheNextOneIsWhole) {
    for (const std::size_t length : {LineAssembler::kMaxLine, LineAssembler::kMaxLine + 1}) {
        SCOPED_TRACE(length);
        LineAssembler lines;
        const std::string big(length, 'A');
        // In pieces, as a socket delivers it.
        std::vector<LineAssembler::Line> got;
        // Slices of 4096 bytes; substr clamps the last slice to what is left of the string.
        for (std::size_t at = 0; at < big.size(); at += 4096) {
            for (auto& l : lines.feed(std::string_view(big).substr(at, 4096))) got.push_back(l);
        }
        // Only this newline ends the long line, so the overrun shows up here, and "*IDN?" after it
        // must still arrive intact.
        for (auto& l : lines.feed("\n*IDN?\n")) got.push_back(l);
        ASSERT_EQ(got.size(), 2u);
        const bool over = length > LineAssembler::kMaxLine;
        EXPECT_EQ(got[0].overrun, over);
        // An overlong line comes back with empty text, not cut down to the limit.
        EXPECT_EQ(got[0].text.size(), over ? 0u : length);
        EXPECT_FALSE(got[1].overrun);
        EXPECT_EQ(got[1].text, "*IDN?");
    }
}

// The expectations for one line: path keeps the mnemonics as written, case included, and units
// counts every program unit on the line, while the other fields describe the first unit only.
struct UnitCase {
    std::string line;
    std::vector<std::string> path;  // of the first unit
    bool common;
    bool rooted;
    bool query;
    std::vector<std::string> parameters;  // quoted ones written as "\"text\""
    std::size_t units;
};

class WellFormed : public ::testing::TestWithParam<UnitCase> {};

// Only the first unit is checked; a second unit on the line counts only through units.
TEST_P(WellFormed, ParsesHeaderAndParameters) {
    const UnitCase& c = GetParam();
    const auto units = ParseProgramLine(c.line);
    ASSERT_EQ(units.size(), c.units);
    const ParsedUnit& u = units.front();
    EXPECT_EQ(u.error.code, ScpiError::NoError) << u.error.detail;
    EXPECT_EQ(u.unit.path, c.path);
    EXPECT_EQ(u.unit.common, c.common);
    EXPECT_EQ(u.unit.rooted, c.rooted);
    EXPECT_EQ(u.unit.query, c.query);
    std::vector<std::string> parameters;
    for (const Parameter& p : u.unit.parameters) {
        // Quoted parameters are wrapped in double quotes whatever quote the line used, so 'a;b''c'
        // is expected as "a;b'c".
        parameters.push_back(p.quoted ? "\"" + p.text + "\"" : p.text);
    }
    EXPECT_EQ(parameters, c.parameters);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WellFormed,
    ::testing::Values(
        UnitCase{"*IDN?", {"IDN"}, true, false, true, {}, 1},
        UnitCase{"  *rst  ", {"rst"}, true, false, false, {}, 1},
        UnitCase{":FUNC:IMP CSRS", {"FUNC", "IMP"}, false, true, false, {"CSRS"}, 1},
        UnitCase{"func:imp:type?", {"func", "imp", "type"}, false, false, true, {}, 1},
        UnitCase{"APER\tMED , 4 ", {"APER"}, false, false, false, {"MED", "4"}, 1},
        UnitCase{":KALV:PROB \"C=4.7u,ESR=0.3\"",
                 {"KALV", "PROB"},
                 false,
                 true,
                 false,
                 {"\"C=4.7u,ESR=0.3\""},
                 1},
        // A ';' or ',' inside string data splits nothing; a doubled quote is one quote.
        UnitCase{
            "KALV:PROB 'a;b''c';*IDN?", {"KALV", "PROB"}, false, false, false, {"\"a;b'c\""}, 2},
        UnitCase{"FREQ 1.1025 KHZ", {"FREQ"}, false, false, false, {"1.1025 KHZ"}, 1},
        // One ';' may end a line.
        UnitCase{"*CLS;:SYST:ERR?;", {"CLS"}, true, false, false, {}, 2}));

struct MalformedCase {
    std::string line;
    ScpiError code;
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// Only the first error among the line's units is compared, so a line is tested for the error it
// hits first.
TEST_P(Malformed, GivesTheStandardError) {
    const auto units = ParseProgramLine(GetParam().line);
    ScpiError first = ScpiError::NoError;
    for (const ParsedUnit& u : units) {
        if (u.error.code != ScpiError::NoError) {
            first = u.error.code;
            break;
        }
    }
    EXPECT_EQ(first, GetParam().code);
}

// The cases cover a trailing or doubled colon, a mnemonic that starts with a digit, control bytes
// and NUL anywhere in the line, a comma where a space belongs, a missing parameter on either side
// of a comma, unterminated or trailing string data, and mnemonics past the length limit, including
// a 70000-character one.
INSTANTIATE_TEST_SUITE_P(
    Lines, Malformed,
    ::testing::Values(
        MalformedCase{"FUNC:", ScpiError::Syntax}, MalformedCase{"FUNC::IMP", ScpiError::Syntax},
        MalformedCase{":", ScpiError::Syntax}, MalformedCase{"*", ScpiError::Syntax},
        MalformedCase{"*IDN?x", ScpiError::Syntax}, MalformedCase{"2FREQ 11025", ScpiError::Syntax},
        MalformedCase{"FU&NC", ScpiError::InvalidCharacter},
        MalformedCase{"FREQ=11025", ScpiError::InvalidCharacter},
        MalformedCase{std::string("FR\0EQ 1", 7), ScpiError::InvalidCharacter},
        MalformedCase{"\x01\xff\xfe", ScpiError::InvalidCharacter},
        MalformedCase{"FREQ 11\x02"
                      "025",
                      ScpiError::InvalidCharacter},
        MalformedCase{"FREQ,11025", ScpiError::InvalidSeparator},
        MalformedCase{"APER SHOR,", ScpiError::MissingParameter},
        MalformedCase{"APER ,3", ScpiError::MissingParameter},
        MalformedCase{"KALV:PROB \"open", ScpiError::InvalidStringData},
        MalformedCase{"KALV:PROB \"a\"b", ScpiError::InvalidStringData},
        MalformedCase{"CORRECTIONSHORTEXEC", ScpiError::MnemonicTooLong},
        MalformedCase{"*ESEABCDEFGHIJ 1", ScpiError::MnemonicTooLong},
        MalformedCase{"*" + std::string(70000, 'A') + "?", ScpiError::MnemonicTooLong},
        // Empty units between semicolons, or before the first.
        MalformedCase{"*CLS;;*ESE 1", ScpiError::Syntax},
        MalformedCase{"; *CLS", ScpiError::Syntax}, MalformedCase{"*CLS; ;", ScpiError::Syntax}));

// pattern marks each node's short form in capitals, its optional nodes in brackets and a query
// with a trailing '?'.
struct MatchCase {
    const char* pattern;
    std::string line;
    bool matches;
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matching, LongShortAndOptionalNodes) {
    const auto units = ParseProgramLine(GetParam().line);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(HeaderMatches(GetParam().pattern, units[0].unit), GetParam().matches);
}

// Case does not matter but the form does: "Typ" is neither TYPE's short nor its long form, a
// missing required node or an extra one fails, optional nodes must keep their order, a '?' must
// match the pattern's, and a common header needs its '*'.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Matching,
    ::testing::Values(MatchCase{":FUNCtion:IMPedance[:TYPE]", "FUNC:IMP", true},
                      MatchCase{":FUNCtion:IMPedance[:TYPE]", ":function:impedance:type", true},
                      MatchCase{":FUNCtion:IMPedance[:TYPE]", "Func:Imp:Typ", false},
                      MatchCase{":FUNCtion:IMPedance[:TYPE]", "FUNC:IMP?", false},
                      MatchCase{":FUNCtion:IMPedance[:TYPE]?", "FUNC:IMP?", true},
                      MatchCase{":FUNCtion:IMPedance[:TYPE]", "FUNC", false},
                      MatchCase{":FUNCtion:IMPedance[:TYPE]", "FUNC:IMP:TYPE:TYPE", false},
                      MatchCase{":FETCh[:IMPedance][:FORMatted]?", "FETC?", true},
                      MatchCase{":FETCh[:IMPedance][:FORMatted]?", "FETCH:FORM?", true},
                      MatchCase{":FETCh[:IMPedance][:FORMatted]?", "FETC:FORM:IMP?", false},
                      MatchCase{":TRIGger[:IMMediate]", "TRIG", true},
                      MatchCase{":TRIGger[:IMMediate]", "TRIG:SOUR", false},
                      MatchCase{"*IDN?", "*idn?", true}, MatchCase{"*IDN?", "IDN?", false},
                      MatchCase{":SYSTem:ERRor[:NEXT]?", "SYSTEM:ERR:NEXT?", true}));

struct NumberCase {
    std::string text;
    std::string unit;
    ScpiError code;
    double value;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, DecimalDataWithOptionalUnit) {
    const NumberCase& c = GetParam();
    // It starts at -1, so a success that leaves value unset shows up as a wrong value.
    double value = -1;
    EXPECT_EQ(ParseNumber(c.text, c.unit, value), c.code);
    if (c.code == ScpiError::NoError) {
        EXPECT_DOUBLE_EQ(value, c.value);
    }
}

// unit is the one unit the caller accepts, with an optional prefix: "11.025 KHZ" gives 11025,
// "OHM" against HZ fails, and a unit where none is accepted, as "4 HZ" with "", is an error.
// "1E308 MAHZ" fails because the SCPI prefix MA multiplies past the range of a double.
INSTANTIATE_TEST_SUITE_P(
    Texts, Numbers,
    ::testing::Values(NumberCase{"11025", "HZ", ScpiError::NoError, 11025},
                      NumberCase{"+1.1025E3", "HZ", ScpiError::NoError, 1102.5},
                      NumberCase{"1102.5hz", "HZ", ScpiError::NoError, 1102.5},
                      NumberCase{"11.025 KHZ", "HZ", ScpiError::NoError, 11025},
                      NumberCase{".5", "", ScpiError::NoError, 0.5},
                      NumberCase{"-4", "", ScpiError::NoError, -4},
                      NumberCase{"abc", "HZ", ScpiError::DataType, 0},
                      NumberCase{"1.2.3", "HZ", ScpiError::InvalidCharacterInNumber, 0},
                      NumberCase{"1E", "HZ", ScpiError::InvalidCharacterInNumber, 0},
                      NumberCase{"1102.5 OHM", "HZ", ScpiError::InvalidCharacterInNumber, 0},
                      NumberCase{"4 HZ", "", ScpiError::InvalidCharacterInNumber, 0},
                      NumberCase{"-", "", ScpiError::InvalidCharacterInNumber, 0},
                      // White space on either side of the exponent's E.
                      NumberCase{"1.5 E 3", "", ScpiError::NoError, 1500},
                      NumberCase{"1.5e -3", "", ScpiError::NoError, 0.0015},
                      NumberCase{"1.1025\tE+1 KHZ", "HZ", ScpiError::NoError, 11025},
                      NumberCase{"1 E", "", ScpiError::InvalidCharacterInNumber, 0},
                      NumberCase{"1E- 3", "", ScpiError::InvalidCharacterInNumber, 0},
                      NumberCase{"1E999", "", ScpiError::DataOutOfRange, 0},
                      NumberCase{"1E308 MAHZ", "HZ", ScpiError::DataOutOfRange, 0}));

// Of kCapacity + 3 pushes the queue keeps kCapacity entries: the oldest kCapacity - 1 errors in
// order, then an overflow entry in the last slot.
TEST(ErrorQueue, FirstInFirstOutAndOverflowKeepsTheOldest) {
    ErrorQueue q;
    // An empty queue pops a NoError, shown as 0,"No error".
    EXPECT_EQ(FormatError(q.pop()), "0,\"No error\"");
    for (std::size_t i = 0; i < ErrorQueue::kCapacity + 3; ++i) {
        q.push(ScpiError::UndefinedHeader, "H" + std::to_string(i));
    }
    EXPECT_EQ(q.size(), ErrorQueue::kCapacity);
    EXPECT_EQ(FormatError(q.pop()), "-113,\"Undefined header;H0\"");
    // H0 was already popped; these kCapacity - 2 pops take the rest of the kept errors and leave
    // only the overflow entry.
    for (std::size_t i = 1; i + 1 < ErrorQueue::kCapacity; ++i) q.pop();
    EXPECT_EQ(FormatError(q.pop()), "-350,\"Queue overflow\"");
    EXPECT_EQ(q.pop().code, ScpiError::NoError);
}

// A detail is shown after ';': an empty one adds no ';', quotes are doubled, NUL, newline and 0xFF
// each become '?', and 100 characters are cut to the first 80 plus "...".
TEST(ErrorQueue, DetailsComeBackPrintableQuotedAndShort) {
    struct Case {
        std::string detail;
        std::string shown;
    } cases[] = {
        {"", "-222,\"Data out of range\""},
        {"say \"hi\"", "-222,\"Data out of range;say \"\"hi\"\"\""},
        {std::string("a\0\n\xff", 4), "-222,\"Data out of range;a???\""},
        {std::string(100, 'x'), "-222,\"Data out of range;" + std::string(80, 'x') + "...\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatError({ScpiError::DataOutOfRange, c.detail}), c.shown);
    }
}

}  // namespace
}  // namespace kalvex::remote
