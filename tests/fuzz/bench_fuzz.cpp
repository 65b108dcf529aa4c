// Component and bench texts through the virtual bench to samples: a text is refused with
// std::invalid_argument or gives values in their documented ranges; a circuit is refused or
// solved into finite filters; and what the bench records is defined behaviour, the same
// for the same seed, on the test signal and on any played stream.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/virtual_bench.h"
#include "core/arith.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using kalvex::fuzz::shown;

std::optional<kalvex::Component> parseComponent(const std::string& text) {
    try {
        const kalvex::Component c = kalvex::ParseComponent(text);
        const std::string detail = shown(text);
        FUZZ_CHECK(std::isfinite(c.r) && c.r >= 0, detail);
        FUZZ_CHECK(std::isfinite(c.l) && c.l >= 0, detail);
        FUZZ_CHECK(std::isfinite(c.c) && c.c >= 0, detail);
        FUZZ_CHECK(!c.open || (c.r == 0 && c.l == 0 && c.c == 0), detail);
        return c;
    } catch (const std::invalid_argument& e) {
        FUZZ_CHECK(std::string(e.what()).starts_with("Component: "), e.what());
        return std::nullopt;
    }
}

std::optional<kalvex::BenchParams> parseBench(const std::string& text) {
    try {
        const kalvex::BenchParams p = kalvex::ParseBench(text);
        const std::string detail = shown(text);
        for (double v : {p.rref, p.rout, p.rin, p.cin, p.stray, p.gain_l, p.gain_r, p.delay, p.skew,
                         p.noise}) {
            FUZZ_CHECK(std::isfinite(v), detail);
        }
        FUZZ_CHECK(p.rref > 0 && p.rin > 0, detail);
        FUZZ_CHECK(p.rout >= 0 && p.cin >= 0 && p.stray >= 0, detail);
        FUZZ_CHECK(p.delay >= 0 && p.delay + p.skew >= 0, detail);
        FUZZ_CHECK(p.delay <= 441000 && p.delay + p.skew <= 441000, detail);
        return p;
    } catch (const std::invalid_argument& e) {
        FUZZ_CHECK(std::string(e.what()).starts_with("Bench: "), e.what());
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t frames = in.ConsumeIntegralInRange<std::size_t>(1, 1500);
    const std::string componentText = in.ConsumeRandomLengthString(80);
    const std::string benchText = in.ConsumeRandomLengthString(200);
    const std::vector<uint8_t> playedBytes = in.ConsumeRemainingBytes<uint8_t>();

    const std::optional<kalvex::Component> component = parseComponent(componentText);
    const std::optional<kalvex::BenchParams> params = parseBench(benchText);
    if (!component || !params) return 0;
    const std::string detail = shown(componentText) + " on " + shown(benchText);

    std::optional<kalvex::VirtualBench> bench, twin;
    try {
        bench.emplace(*params, *component);
    } catch (const std::invalid_argument&) {
        return 0;  // a circuit the bench cannot simulate, refused
    } catch (const kalvex::ArithmeticError&) {
        return 0;
    }
    // Accepted: the filters the bench runs are finite.
    for (const kalvex::ChannelFilter& f : kalvex::BenchFilters(*params, *component)) {
        for (double tap : f.taps) FUZZ_CHECK(std::isfinite(tap), detail);
        FUZZ_CHECK(f.wholeDelay >= 0, detail);
    }
    twin.emplace(*params, *component);

    std::vector<int16_t> recorded(2 * frames), again(2 * frames);
    bench->recordTestSignal(recorded.data(), frames);
    twin->recordTestSignal(again.data(), frames);
    FUZZ_CHECK(recorded == again, detail + ": the same seed recorded differently");

    // Any played stream, in pieces, the played samples taken from interleaved stereo.
    std::vector<int16_t> played(2 * frames);
    for (std::size_t i = 0; i < played.size() && 2 * i + 1 < playedBytes.size(); ++i) {
        played[i] = static_cast<int16_t>(playedBytes[2 * i] | (playedBytes[2 * i + 1] << 8));
    }
    const std::size_t firstPiece = frames / 3;
    bench->process(played.data(), firstPiece, recorded.data(), 2);
    bench->process(played.data() + 2 * firstPiece, frames - firstPiece,
                   recorded.data() + 2 * firstPiece, 2);
    return 0;
}
