// The remote interface's parser and session, the part that faces the network, on any bytes:
// a fake instrument that answers at once stands in for the audio. For every line: the answer
// is one line of printable text or nothing; a line that asks something gets its answer or
// leaves an error; the error queue stays within its capacity and keeps no more of a detail
// than an answer shows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "remote/scpi_parser.h"
#include "remote/scpi_session.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace kalvex;
using namespace kalvex::remote;
using kalvex::fuzz::shown;

class QuickInstrument : public Instrument {
public:
    InstrumentSettings current;
    uint64_t next = 0;
    int turn = 0;  // makes some calls fail, so the error paths run too

    InstrumentSettings settings() const override { return current; }
    void setFunction(LcrFunction f) override { current.function = f; }
    void setTone(Tone t) override {
        current.tone = t;
        current.spot = 0.0;
    }
    Outcome setSpotFrequency(double hz) override {
        current.spot = hz;
        return {};
    }
    Outcome setList(const std::vector<double>& hz) override {
        current.list = hz;
        return {};
    }
    void setListMode(ListMode m) override { current.listMode = m; }
    void setContinuous(bool on) override { current.continuous = on; }
    void setListPage(bool list) override { current.listPage = list; }
    void setAperture(Aperture a, int blocks) override {
        current.aperture = a;
        current.blocks = blocks;
    }
    void setTriggerSource(TriggerSource s) override { current.source = s; }
    void reset() override { current = {}; }
    uint64_t initiate() override { return current.source == TriggerSource::Internal ? ++next : 0; }
    Outcome trigger(bool, uint64_t& id) override {
        if (++turn % 3 == 0) return {ScpiError::TriggerIgnored, "busy"};
        id = ++next;
        return {};
    }
    Outcome waitMeasurement(uint64_t) override { return {}; }
    bool measurementDone(uint64_t id) const override { return id % 2 == 0 || turn % 2 == 0; }
    bool running() const override { return true; }
    Reading fetch() override {
        Reading r;
        r.value = {1e-6 * turn, -1e300};
        r.status = turn % 3;
        if (++turn % 4 == 0) r.outcome = {ScpiError::DataStale, "no measurement"};
        return r;
    }
    Outcome correct(CorrectionStep) override {
        if (++turn % 2 == 0) return {ScpiError::Execution, "Floating point division by zero"};
        return {};
    }
    Outcome moveProbes(std::string_view text) override {
        return {ScpiError::IllegalParameterValue, std::string(text)};
    }
};

// Whether the line holds a query unit that parses, so that it must be answered or leave an
// error (an error earlier in the line ends it before the query).
bool asks(std::string_view line) {
    for (const ParsedUnit& u : ParseProgramLine(line)) {
        if (u.error.code == ScpiError::NoError && u.unit.query) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    QuickInstrument instrument;
    Session session(instrument, "Kalvex,kalvex-cli,0,1");
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        end = end == std::string::npos ? input.size() : end + 1;
        const std::string_view line(input.data() + start, end - start);
        const bool complete = line.back() == '\n';
        start = end;
        const uint64_t before = session.status().reported;
        // In two pieces, as a socket may deliver it.
        const std::size_t cut = line.size() / 2;
        std::string answer = session.feed(line.substr(0, cut));
        answer += session.feed(line.substr(cut));
        if (!complete) {
            FUZZ_CHECK(answer.empty(), shown(std::string(line)) + " -> " + shown(answer));
            continue;
        }
        std::string_view text = line.substr(0, line.size() - 1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        const std::string context = shown(std::string(line)) + " -> " + shown(answer);
        // One line of printable text, or nothing.
        if (!answer.empty()) {
            FUZZ_CHECK(answer.back() == '\n', context);
            FUZZ_CHECK(answer.find('\n') == answer.size() - 1, context);
            for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
                const auto byte = static_cast<unsigned char>(answer[i]);
                FUZZ_CHECK(byte >= 0x20 && byte < 0x7F, context);
            }
        }
        // Answered, or an error says why not.
        if (answer.empty() && asks(text)) {
            FUZZ_CHECK(session.status().reported > before, context);
        }
        FUZZ_CHECK(session.errors().size() <= ErrorQueue::kCapacity, context);
        FUZZ_CHECK(session.errors().detailBytes() <= ErrorQueue::kCapacity * 2 * kShownDetail,
                   context);
    }
    return 0;
}
