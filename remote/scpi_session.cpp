/*
 * Runs one connection's remote commands. Session::feed cuts bytes into lines with its
 * LineAssembler, and runLine parses each line into units. For each unit it resolves the header
 * against kCommands, trying below the previous header's path first, checks the parameter count,
 * and calls the handler with a Call. The Call bundles the instrument, the connection's
 * SessionStatus, the parameters and a slot for an answer. Handlers read parameters through word,
 * choose and number, which queue their own errors, so a handler that fails only returns early.
 * Status registers lag the instrument: refresh folds finished measurements into them only when a
 * status query or *OPC runs.
 */
#include "remote/scpi_session.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#ifndef KALVEX_VERSION
#error "KALVEX_VERSION must name the project version"
#endif

namespace kalvex::remote {

namespace {

// SCPI's not-a-number, the numeric answer for a value that could not be computed. (Its +INF,
// 9.9E+37, is never sent: no reading is infinite, a division by zero is a failed value.)
constexpr double kNotANumber = 9.91e37;

// What a handler works with: the instrument, the connection's queue and state, the unit's
// parameters, and the answer it gives (queries only).
struct Call {
    // These references point at the session's instrument, status and identity and at the unit's
    // parameters; a Call lives only for one handler run inside runLine.
    Instrument& instrument;
    SessionStatus& status;
    const std::string& identity;
    const std::vector<Parameter>& parameters;
    // Only queries set this; while it stays nullopt, runLine adds nothing to the line's answers.
    std::optional<std::string> answer;

    // Errors go through SessionStatus::push, which drops a NoError code and sets the class bit in
    // the event status register for any other code.
    void fail(ScpiError code, std::string_view detail = {}) { status.push(code, detail); }
    void fail(const Outcome& outcome) { status.push(outcome.code, outcome.detail); }
    // The parameter as character data, upper case; nullopt (and DataType queued) for a string.
    std::optional<std::string> word(std::size_t k) {
        // k must be below the parameter count; runLine has already checked the count against the
        // command's limits, so handlers index only within them.
        const Parameter& p = parameters[k];
        if (p.quoted) {
            fail(ScpiError::DataType, p.text);
            return std::nullopt;
        }
        // Upper-casing here lets every table below compare against upper-case strings, so "med"
        // and "Medium" both match.
        std::string w = p.text;
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return w;
    }
};

struct Choice {
    const char* shortForm;
    const char* longForm;
    int value;
};

// The value of a character-data parameter among `choices` (short or long form), or nullopt
// with IllegalParameterValue queued.
template <std::size_t N>
std::optional<int> choose(Call& call, std::size_t k, const Choice (&choices)[N]) {
    // Only the exact short or long form matches, with no other abbreviation: "MEDI" is rejected
    // with IllegalParameterValue.
    const std::optional<std::string> w = call.word(k);
    if (!w) return std::nullopt;
    for (const Choice& c : choices) {
        if (*w == c.shortForm || *w == c.longForm) return c.value;
    }
    call.fail(ScpiError::IllegalParameterValue, call.parameters[k].text);
    return std::nullopt;
}

// The int values are the enum values, which handlers cast back; shortName turns a current setting
// into its short form for queries.
constexpr Choice kApertures[] = {{"SHOR", "SHORT", static_cast<int>(Aperture::Short)},
                                 {"MED", "MEDIUM", static_cast<int>(Aperture::Medium)},
                                 {"LONG", "LONG", static_cast<int>(Aperture::Long)}};
constexpr Choice kSources[] = {{"INT", "INTERNAL", static_cast<int>(TriggerSource::Internal)},
                               {"BUS", "BUS", static_cast<int>(TriggerSource::Bus)},
                               {"HOLD", "HOLD", static_cast<int>(TriggerSource::Hold)},
                               {"EXT", "EXTERNAL", static_cast<int>(TriggerSource::External)}};
// Only ASCII is offered, so :FORM accepts ASC or ASCII and changes nothing.
constexpr Choice kFormats[] = {{"ASC", "ASCII", 0}};

// Scans linearly and returns an empty string when no entry has the value, so the query would then
// answer "".
const char* shortName(const Choice* choices, std::size_t n, int value) {
    for (std::size_t i = 0; i < n; ++i) {
        if (choices[i].value == value) return choices[i].shortForm;
    }
    return "";
}

// What MIN, MAX and DEF stand for in a numeric parameter.
struct Limits {
    double min;
    double max;
    double def;
};

// A numeric parameter (a number, or MINimum, MAXimum or DEFault), or nullopt with the
// parser's error queued.
std::optional<double> number(Call& call, std::size_t k, std::string_view unit,
                             const Limits& limits) {
    const Parameter& p = call.parameters[k];
    // Named values are tried before ParseNumber, so "MAX" never reaches the parser, which would
    // report character data as DataType.
    if (!p.quoted) {
        static constexpr Choice kNamed[] = {
            {"MIN", "MINIMUM", 0}, {"MAX", "MAXIMUM", 1}, {"DEF", "DEFAULT", 2}};
        const std::optional<std::string> w = call.word(k);
        for (const Choice& c : kNamed) {
            if (*w == c.shortForm || *w == c.longForm) {
                // Values 0, 1 and 2 of kNamed select min, max and def; for example, MIN with the
                // frequency limits gives kMinSpotHz.
                return c.value == 0 ? limits.min : c.value == 1 ? limits.max : limits.def;
            }
        }
    }
    double value = 0;
    // A quoted parameter is always DataType here, even when it holds digits.
    const ScpiError e = p.quoted ? ScpiError::DataType : ParseNumber(p.text, unit, value);
    if (e != ScpiError::NoError) {
        call.fail(e, p.text);
        return std::nullopt;
    }
    return value;
}

// A register's value from 0 to `max`: a decimal number rounded to a whole one, as IEEE
// 488.2 reads it; nullopt with the error queued.
std::optional<int> registerValue(Call& c, int max) {
    // These limits make MIN 0 and MAX equal to `max`; DEF also gives 0.
    const std::optional<double> n = number(c, 0, "", {0, static_cast<double>(max), 0});
    if (!n) return std::nullopt;
    // Rounding comes before the range check: 255.4 becomes 255 and passes, while 255.6 becomes 256
    // and fails; in the default rounding mode 2.5 becomes 2.
    const double whole = std::nearbyint(*n);
    if (whole < 0 || whole > max) {
        c.fail(ScpiError::DataOutOfRange, "0 to " + std::to_string(max));
        return std::nullopt;
    }
    return static_cast<int>(whole);
}

// Notes what has ended since the last look: a pending *OPC sets its event bit, the end of
// the measurement that the measuring bit follows latches that bit in the operation event
// register. The registers change only when a client reads them, which it cannot tell from
// their changing the moment the measurement ends.
void refresh(Call& c) {
    SessionStatus& s = c.status;
    // The bit is latched once and measuring is cleared, so a later measurement is watched only
    // after a new start sets measuring again.
    if (s.measuring != 0 && c.instrument.measurementDone(s.measuring)) {
        s.operationEvent |= status::kMeasuring;
        s.measuring = 0;
    }
    if (s.opcPending && c.instrument.measurementDone(*s.opcPending)) {
        s.eventStatus |= status::kOperationComplete;
        s.opcPending.reset();
    }
}

// The status byte is computed on each read, not stored; each summary bit is a register ANDed with
// its enable.
int statusByte(const SessionStatus& s) {
    int stb = 0;
    if (s.errors.size() > 0) stb |= status::kErrorQueue;
    if ((s.eventStatus & s.eventEnable) != 0) stb |= status::kEventSummary;
    if ((s.operationEvent & s.operationEnable) != 0) stb |= status::kOperationSummary;
    // Bit 6 is masked out of the test so the summary cannot feed itself; for example, a non-empty
    // queue (4) with *SRE 4 gives 4|64 = 68.
    if ((stb & s.serviceEnable & ~status::kRequestService) != 0) stb |= status::kRequestService;
    return stb;
}

void identify(Call& c) { c.answer = c.identity; }
void reset(Call& c) {
    c.instrument.reset();
    // Settings and measurement start again; the status registers and the queue stay.
    c.status.opcPending.reset();
    // Zeroing lastStarted makes a later *WAI, *OPC or *OPC? refer to no measurement until the next
    // start.
    c.status.lastStarted = 0;
    c.status.measuring = 0;
}
// The enable registers are kept; only the queue, the two event registers and a pending *OPC are
// cleared.
void clearStatus(Call& c) {
    SessionStatus& s = c.status;
    s.errors.clear();
    s.eventStatus = 0;
    s.operationEvent = 0;
    s.opcPending.reset();
}

void waitAll(Call& c) {
    // This blocks the connection's thread until the last measurement this connection started ends;
    // a failure is queued, not answered.
    const Outcome o = c.instrument.waitMeasurement(c.status.lastStarted);
    if (!o.ok()) c.fail(o);
}

void operationCompleteQuery(Call& c) {
    // The answer is "1" after the wait even when the wait failed; the failure is then in the error
    // queue.
    waitAll(c);
    c.answer = "1";
}
void operationComplete(Call& c) {
    // This takes a snapshot of lastStarted, so a measurement started after this *OPC does not
    // delay its bit; the refresh sets the bit at once if that measurement has already ended.
    c.status.opcPending = c.status.lastStarted;
    refresh(c);
}

void setEventEnable(Call& c) {
    if (const std::optional<int> v = registerValue(c, 255)) c.status.eventEnable = *v;
}
void eventEnable(Call& c) { c.answer = std::to_string(c.status.eventEnable); }
// The register is read and cleared in one step, so each event is reported once.
void eventStatus(Call& c) {
    refresh(c);
    c.answer = std::to_string(c.status.eventStatus);
    c.status.eventStatus = 0;
}
void setServiceEnable(Call& c) {
    // Bit 6 of the enable register is ignored: it would enable the summary by itself.
    if (const std::optional<int> v = registerValue(c, 255)) {
        // For example, *SRE 255 stores 191.
        c.status.serviceEnable = *v & ~status::kRequestService;
    }
}
void serviceEnable(Call& c) { c.answer = std::to_string(c.status.serviceEnable); }
void statusByteQuery(Call& c) {
    refresh(c);
    c.answer = std::to_string(statusByte(c.status));
}
// Answers "0" only while the instrument reports running, and "1" otherwise.
void selfTest(Call& c) { c.answer = c.instrument.running() ? "0" : "1"; }

void nextError(Call& c) { c.answer = FormatError(c.status.errors.pop()); }
void errorCount(Call& c) { c.answer = std::to_string(c.status.errors.size()); }
void version(Call& c) { c.answer = "1999.0"; }

void operationEvent(Call& c) {
    refresh(c);
    c.answer = std::to_string(c.status.operationEvent);
    c.status.operationEvent = 0;
}
void operationCondition(Call& c) {
    refresh(c);
    // The condition is live, not latched: it reads 16 while a watched measurement is still pending
    // after refresh, and 0 otherwise.
    c.answer = std::to_string(c.status.measuring != 0 ? status::kMeasuring : 0);
}
void setOperationEnable(Call& c) {
    if (const std::optional<int> v = registerValue(c, 32767)) c.status.operationEnable = *v;
}
void operationEnable(Call& c) { c.answer = std::to_string(c.status.operationEnable); }
// Only the operation enable is reset; the event registers and the other enables stay.
void preset(Call& c) { c.status.operationEnable = 0; }

void setFormat(Call& c) { choose(c, 0, kFormats); }
void format(Call& c) { c.answer = "ASC"; }

void setFunction(Call& c) {
    const std::optional<std::string> w = c.word(0);
    if (!w) return;
    const std::optional<LcrFunction> f = ParseLcrFunction(*w);
    // ParseLcrFunction receives the upper-cased word, while the raw text goes into the error
    // detail.
    if (!f) return c.fail(ScpiError::IllegalParameterValue, c.parameters[0].text);
    c.instrument.setFunction(*f);
}
void function(Call& c) {
    c.answer = std::string(LcrFunctionName(c.instrument.settings().function));
}

// A frequency of :FREQ or :LIST:FREQ, in the sweep's range; nullopt with the error queued.
std::optional<double> frequencyParameter(Call& c, std::size_t k) {
    // DEF yields kToneLowHz, and MIN and MAX give the ends of the range.
    const std::optional<double> hz = number(c, k, "HZ", {kMinSpotHz, kMaxSpotHz, kToneLowHz});
    if (!hz) return std::nullopt;
    // The range is written negated so that a NaN also fails the check.
    if (!(*hz >= kMinSpotHz && *hz <= kMaxSpotHz)) {
        c.fail(ScpiError::DataOutOfRange, c.parameters[k].text + ": use 10 Hz to 21.6 kHz");
        return std::nullopt;
    }
    return hz;
}

void setFrequency(Call& c) {
    const std::optional<double> hz = frequencyParameter(c, 0);
    if (!hz) return;
    // A frequency that ToneOfFrequency maps to a tone selects that tone; any other in-range value
    // becomes a spot frequency, whose setter can still fail.
    if (const std::optional<Tone> tone = ToneOfFrequency(*hz)) return c.instrument.setTone(*tone);
    const Outcome o = c.instrument.setSpotFrequency(*hz);
    if (!o.ok()) c.fail(o);
}
void frequency(Call& c) {
    const InstrumentSettings s = c.instrument.settings();
    // A nonzero spot frequency takes precedence; zero means a tone is in effect, and that tone's
    // frequency is answered.
    c.answer = FormatNr3(s.spot != 0.0 ? s.spot : ToneFrequency(s.tone));
}

void setList(Call& c) {
    std::vector<double> hz;
    // Every parameter is checked before the instrument is touched, so one bad frequency leaves the
    // list as it was; the table has already bounded the count to 1 to kMaxListPoints.
    for (std::size_t k = 0; k < c.parameters.size(); ++k) {
        const std::optional<double> f = frequencyParameter(c, k);
        if (!f) return;
        hz.push_back(*f);
    }
    const Outcome o = c.instrument.setList(hz);
    if (!o.ok()) c.fail(o);
}
void list(Call& c) {
    std::string text;
    // Points are joined by ','; an empty list answers "", which still produces a '\n' for the
    // line.
    for (double f : c.instrument.settings().list) text += (text.empty() ? "" : ",") + FormatNr3(f);
    c.answer = text;
}
void clearList(Call& c) {
    const Outcome o = c.instrument.setList({});
    if (!o.ok()) c.fail(o);
}

constexpr Choice kListModes[] = {{"SEQ", "SEQUENCE", static_cast<int>(ListMode::Sequential)},
                                 {"STEP", "STEPPED", static_cast<int>(ListMode::Step)}};
void setListMode(Call& c) {
    if (const std::optional<int> m = choose(c, 0, kListModes)) {
        c.instrument.setListMode(static_cast<ListMode>(*m));
    }
}
void listMode(Call& c) {
    c.answer = shortName(kListModes, std::size(kListModes),
                         static_cast<int>(c.instrument.settings().listMode));
}

// "0" and "1" serve as long forms, so ON, OFF, 1 and 0 are all accepted, but "1.0" is not.
constexpr Choice kSwitch[] = {{"OFF", "0", 0}, {"ON", "1", 1}};
void setContinuous(Call& c) {
    if (const std::optional<int> on = choose(c, 0, kSwitch)) c.instrument.setContinuous(*on == 1);
}
void continuous(Call& c) { c.answer = c.instrument.settings().continuous ? "1" : "0"; }

constexpr Choice kPages[] = {{"MEAS", "MEASUREMENT", 0}, {"LIST", "LIST", 1}};
void setPage(Call& c) {
    if (const std::optional<int> p = choose(c, 0, kPages)) c.instrument.setListPage(*p == 1);
}
void page(Call& c) { c.answer = c.instrument.settings().listPage ? "LIST" : "MEAS"; }

void setAperture(Call& c) {
    const std::optional<int> a = choose(c, 0, kApertures);
    if (!a) return;
    const auto aperture = static_cast<Aperture>(*a);
    // The default block count depends on the chosen aperture and is also what DEF gives for the
    // second parameter.
    int blocks = DefaultBlocks(aperture);
    if (c.parameters.size() > 1) {
        const std::optional<double> n =
            number(c, 1, "", {1, static_cast<double>(kMaxBlocks), static_cast<double>(blocks)});
        if (!n) return;
        // Wholeness is checked before the range, so 2.5 gives IllegalParameterValue while a whole
        // number beyond kMaxBlocks gives DataOutOfRange.
        if (*n != std::floor(*n)) return c.fail(ScpiError::IllegalParameterValue, "whole blocks");
        if (*n < 1 || *n > kMaxBlocks) return c.fail(ScpiError::DataOutOfRange, "1 to 256 blocks");
        blocks = static_cast<int>(*n);
    }
    c.instrument.setAperture(aperture, blocks);
}
void aperture(Call& c) {
    const InstrumentSettings s = c.instrument.settings();
    // The answer is the short aperture form and the block count, as in "MED,4".
    c.answer =
        std::string(shortName(kApertures, std::size(kApertures), static_cast<int>(s.aperture))) +
        "," + std::to_string(s.blocks);
}

void setSource(Call& c) {
    if (const std::optional<int> s = choose(c, 0, kSources)) {
        c.instrument.setTriggerSource(static_cast<TriggerSource>(*s));
    }
}
void source(Call& c) {
    c.answer =
        shortName(kSources, std::size(kSources), static_cast<int>(c.instrument.settings().source));
}

void started(Call& c, uint64_t id) {
    // An id of 0 means nothing was started, so lastStarted and measuring keep their earlier
    // values.
    if (id == 0) return;
    c.status.lastStarted = id;
    c.status.measuring = id;
}

void initiate(Call& c) { started(c, c.instrument.initiate()); }

void trigger(Call& c, bool bus) {
    uint64_t id = 0;
    // The instrument fills in id, and it is recorded only when the outcome is ok.
    const Outcome o = c.instrument.trigger(bus, id);
    if (!o.ok()) return c.fail(o);
    started(c, id);
}
void busTrigger(Call& c) { trigger(c, true); }
void immediateTrigger(Call& c) { trigger(c, false); }

// "A,B,status" of one reading.
std::string readingText(const Reading& r) {
    // An arithmetic status replaces both values with kNotANumber; the status itself is printed
    // signed, so 0 appears as "+0".
    const bool valid = r.status != kStatusArithmetic;
    char status[16];
    std::snprintf(status, sizeof status, "%+d", r.status);
    return FormatNr3(valid ? r.value.a : kNotANumber) + "," +
           FormatNr3(valid ? r.value.b : kNotANumber) + "," + status;
}

void fetch(Call& c) {
    const Reading r = c.instrument.fetch();
    if (!r.outcome.ok()) return c.fail(r.outcome);
    // A reading without points is a single measurement and answers three fields.
    if (r.points.empty()) {
        c.answer = readingText(r);
        return;
    }
    // A list sweep: A,B,status,bin for every point; there is no comparator, so bin is 0.
    std::string text;
    for (const Reading& p : r.points) text += (text.empty() ? "" : ",") + readingText(p) + ",+0";
    c.answer = text;
}

void correct(Call& c, CorrectionStep step) {
    const Outcome o = c.instrument.correct(step);
    if (!o.ok()) c.fail(o);
}
void correctShort(Call& c) { correct(c, CorrectionStep::Short); }
void correctOpen(Call& c) { correct(c, CorrectionStep::Open); }
void correctLoad(Call& c) { correct(c, CorrectionStep::Load); }

void probes(Call& c) {
    // The parameter text goes to the instrument unchanged; a quoted one arrives with its quotes
    // already undone by the parser.
    const Outcome o = c.instrument.moveProbes(c.parameters[0].text);
    if (!o.ok()) c.fail(o);
}

// runLine checks minParameters and maxParameters before run is called, so handlers never see a
// count outside them.
struct Command {
    const char* pattern;
    std::size_t minParameters;
    std::size_t maxParameters;
    void (*run)(Call&);
};

// The command table: each header, in its long and short forms with its optional nodes, and
// the handler it runs. The handler finds its parameters counted already.
constexpr Command kCommands[] = {
    {"*IDN?", 0, 0, identify},
    {"*RST", 0, 0, reset},
    {"*CLS", 0, 0, clearStatus},
    {"*ESE", 1, 1, setEventEnable},
    {"*ESE?", 0, 0, eventEnable},
    {"*ESR?", 0, 0, eventStatus},
    {"*OPC", 0, 0, operationComplete},
    {"*OPC?", 0, 0, operationCompleteQuery},
    {"*SRE", 1, 1, setServiceEnable},
    {"*SRE?", 0, 0, serviceEnable},
    {"*STB?", 0, 0, statusByteQuery},
    {"*TST?", 0, 0, selfTest},
    {"*WAI", 0, 0, waitAll},
    {"*TRG", 0, 0, busTrigger},
    {":SYSTem:ERRor[:NEXT]?", 0, 0, nextError},
    {":SYSTem:ERRor:COUNt?", 0, 0, errorCount},
    {":SYSTem:VERSion?", 0, 0, version},
    {":STATus:OPERation[:EVENt]?", 0, 0, operationEvent},
    {":STATus:OPERation:CONDition?", 0, 0, operationCondition},
    {":STATus:OPERation:ENABle", 1, 1, setOperationEnable},
    {":STATus:OPERation:ENABle?", 0, 0, operationEnable},
    {":STATus:PRESet", 0, 0, preset},
    {":FORMat[:DATA]", 1, 1, setFormat},
    {":FORMat[:DATA]?", 0, 0, format},
    {":FUNCtion:IMPedance[:TYPE]", 1, 1, setFunction},
    {":FUNCtion:IMPedance[:TYPE]?", 0, 0, function},
    {":FREQuency[:CW]", 1, 1, setFrequency},
    {":FREQuency[:CW]?", 0, 0, frequency},
    {":LIST:FREQuency", 1, kMaxListPoints, setList},
    {":LIST:FREQuency?", 0, 0, list},
    {":LIST:CLEar:ALL", 0, 0, clearList},
    {":LIST:MODE", 1, 1, setListMode},
    {":LIST:MODE?", 0, 0, listMode},
    {":DISPlay:PAGE", 1, 1, setPage},
    {":DISPlay:PAGE?", 0, 0, page},
    {":INITiate:CONTinuous", 1, 1, setContinuous},
    {":INITiate:CONTinuous?", 0, 0, continuous},
    {":APERture", 1, 2, setAperture},
    {":APERture?", 0, 0, aperture},
    {":TRIGger:SOURce", 1, 1, setSource},
    {":TRIGger:SOURce?", 0, 0, source},
    {":INITiate[:IMMediate]", 0, 0, initiate},
    {":TRIGger[:IMMediate]", 0, 0, immediateTrigger},
    {":FETCh[:IMPedance][:FORMatted]?", 0, 0, fetch},
    {":CORRection:SHORt[:EXECute]", 0, 0, correctShort},
    {":CORRection:OPEN[:EXECute]", 0, 0, correctOpen},
    {":CORRection:LOAD[:EXECute]", 0, 0, correctLoad},
    {":KALVex:PROBe", 1, 1, probes},
};

const Command* lookUp(const ProgramUnit& unit) {
    // The first match in table order wins; set and query forms differ by their '?', so both can
    // share a header.
    for (const Command& c : kCommands) {
        if (HeaderMatches(c.pattern, unit)) return &c;
    }
    return nullptr;
}

std::string headerText(const ProgramUnit& unit) {
    std::string text = unit.common ? "*" : "";
    // This rebuilds the header for error details without a leading ':', so path CORR, SHOR reads
    // "CORR:SHOR".
    for (std::size_t i = 0; i < unit.path.size(); ++i) text += (i == 0 ? "" : ":") + unit.path[i];
    return text + (unit.query ? "?" : "");
}

}  // namespace

std::string Identity() { return std::string("Kalvex,kalvex-cli,0,") + KALVEX_VERSION; }

// For example, 4.70012e-6 prints as "+4.70012E-06".
std::string FormatNr3(double value) {
    char text[32];
    // A negative zero (the reactance of a pure resistance) reads as zero.
    std::snprintf(text, sizeof text, "%+.5E", value == 0 ? 0.0 : value);
    return text;
}

int DefaultBlocks(Aperture aperture) {
    switch (aperture) {
        case Aperture::Short:
            return kShortBlocks;
        case Aperture::Medium:
            return kMediumBlocks;
        case Aperture::Long:
            return kLongBlocks;
    }
    // Reached only for a value outside the three enumerators.
    return kMediumBlocks;
}

void SessionStatus::push(ScpiError code, std::string_view detail) {
    // NoError is ignored entirely, so handlers can pass any outcome through fail without checking
    // it first.
    if (code == ScpiError::NoError) return;
    errors.push(code, detail);
    ++reported;
    // Codes are negative and grouped by hundreds: -222 gives 2 and sets kExecutionError; codes
    // outside -100 to -499 set no bit but are still queued and counted.
    const int hundreds = -static_cast<int>(code) / 100;
    eventStatus |= hundreds == 1   ? status::kCommandError
                   : hundreds == 2 ? status::kExecutionError
                   : hundreds == 3 ? status::kDeviceError
                   : hundreds == 4 ? status::kQueryError
                                   : 0;
}

Session::Session(Instrument& instrument, std::string identity)
    : instrument_(instrument), identity_(std::move(identity)) {}

std::string Session::feed(std::string_view bytes) {
    std::string out;
    for (const LineAssembler::Line& line : lines_.feed(bytes)) {
        // An overrun line is not run; its error is queued, and the lines after it in the same
        // bytes still run.
        if (line.overrun) {
            status_.push(ScpiError::InputBufferOverrun, "a line is at most 65536 bytes");
            continue;
        }
        // Each line's result already ends with '\n' when it is non-empty, so concatenation keeps
        // the lines apart.
        out += runLine(line.text);
    }
    return out;
}

std::string Session::runLine(std::string_view line) {
    std::vector<std::string> answers;
    // Headers without a leading ':' after the first are looked up below the previous
    // header's path first ("CORR:SHOR;OPEN"), then from the root ("FUNC:IMP CSRS;FREQ 11025").
    std::vector<std::string> base;
    for (ParsedUnit& parsed : ParseProgramLine(line)) {
        // A syntax error stops the line: the units after it are not run, while those before it
        // have already run.
        if (parsed.error.code != ScpiError::NoError) {
            status_.push(parsed.error.code, parsed.error.detail);
            break;
        }
        ProgramUnit& unit = parsed.unit;
        const Command* command = nullptr;
        // Common headers and headers with a leading ':' are never prefixed with the base.
        if (!unit.common && !unit.rooted && !base.empty()) {
            ProgramUnit below = unit;
            below.path.insert(below.path.begin(), base.begin(), base.end());
            command = lookUp(below);
            // The prefixed path replaces the unit, so the base below is taken from the full
            // resolved path.
            if (command != nullptr) unit = std::move(below);
        }
        if (command == nullptr) command = lookUp(unit);
        if (command == nullptr) {
            status_.push(ScpiError::UndefinedHeader, headerText(unit));
            break;
        }
        // The base is the path without its last node, so after CORR:SHOR it is CORR; common
        // headers leave it unchanged.
        if (!unit.common) base.assign(unit.path.begin(), unit.path.end() - 1);
        const std::size_t n = unit.parameters.size();
        // Count errors end the line like the other errors above, whereas errors a handler queues
        // never stop the units after it.
        if (n > command->maxParameters) {
            status_.push(ScpiError::ParameterNotAllowed, headerText(unit));
            break;
        }
        if (n < command->minParameters) {
            status_.push(ScpiError::MissingParameter, headerText(unit));
            break;
        }
        Call call{instrument_, status_, identity_, unit.parameters, std::nullopt};
        // The handler runs on this thread and may block on the instrument, as in fetch, *WAI or a
        // correction.
        command->run(call);
        if (call.answer) answers.push_back(std::move(*call.answer));
    }
    if (answers.empty()) return {};
    std::string out;
    // For example, "*IDN?;:FREQ?" answers the identity, a ';', the frequency and a final '\n'.
    for (const std::string& a : answers) out += (out.empty() ? "" : ";") + a;
    return out + "\n";
}

}  // namespace kalvex::remote
