// The live instrument's answers that need no running audio: probes that cannot move, probe
// texts that name no component, and the mean of a measurement's blocks.

#include "remote/live_instrument.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "audio/virtual_service.h"

namespace kalvex::remote {
namespace {

TEST(LiveInstrument, ProbesMoveOnlyOnTheVirtualBenchAndOnlyToAComponent) {
    VirtualService service(BenchParams{}, Component{});
    LiveInstrument soundCard(service, nullptr, MeasurementState{});
    EXPECT_EQ(soundCard.moveProbes("short").code, ScpiError::SettingsConflict);

    LiveInstrument bench(service, &service, MeasurementState{});
    struct Case {
        const char* text;
        ScpiError code;
    } cases[] = {{"short", ScpiError::NoError},
                 {"OPEN", ScpiError::NoError},
                 {"Ref", ScpiError::NoError},
                 {"C=4.7u,ESR=0.3", ScpiError::NoError},
                 {"Q=5", ScpiError::IllegalParameterValue},
                 {"", ScpiError::IllegalParameterValue},
                 {"R=-1", ScpiError::IllegalParameterValue}};
    for (const Case& c : cases) {
        EXPECT_EQ(bench.moveProbes(c.text).code, c.code) << c.text;
    }
}

// A block without impedance, or one that would overflow the sums, is left out of the mean;
// the values are missing only when every block was left out.
TEST(BlockMean, BlocksWithoutImpedanceAreLeftOutOfTheMean) {
    const Complex r100{100, 0}, r300{300, 0}, huge{1e308, 0};
    const std::optional<Complex> none;
    struct Case {
        const char* name;
        std::vector<std::optional<Complex>> blocks;
        int status;
        double mean;  // R at the low tone
        int leftOut;
    } cases[] = {
        {"all good", {r100, r300}, kStatusGood, 200, 0},
        {"one without", {r100, none, r300}, kStatusGood, 200, 1},
        {"one overflowing", {r100, huge, huge, r300}, kStatusGood, 200, 2},
        {"none left", {none, none}, kStatusArithmetic, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockMean mean;
        for (const auto& z : c.blocks) mean.add(z, z, false);
        EXPECT_EQ(mean.blocks, static_cast<int>(c.blocks.size()));
        EXPECT_EQ(mean.leftOut, c.leftOut);
        const Reading r = mean.reading(LcrFunction::RX, Tone::Low);
        EXPECT_EQ(r.status, c.status);
        if (c.status == kStatusGood) {
            EXPECT_DOUBLE_EQ(r.value.a, c.mean);
        }
    }
    BlockMean overloaded;
    overloaded.add(none, none, true);
    overloaded.add(r100, r100, false);
    EXPECT_EQ(overloaded.reading(LcrFunction::RX, Tone::High).status, kStatusOverload);
}

}  // namespace
}  // namespace kalvex::remote
