// The live instrument's answers that need no running audio: probes that cannot move and
// probe texts that name no component.

#include "remote/live_instrument.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kalvex::remote
