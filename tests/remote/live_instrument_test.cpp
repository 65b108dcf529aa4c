// The live instrument: probes that cannot move, probe texts that name no circuit,
// corrections it refuses on the running virtual bench, and the mean of a measurement's blocks.

#include "remote/live_instrument.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/virtual_service.h"
#include "sweep/network.h"
#include "sweep/time_bench.h"

namespace kalvex::remote {
namespace {

// The instrument started and its loop running on a thread of its own, for the scope.
struct Running {
    explicit Running(LiveInstrument& instrument) : started(instrument.start(message)) {
        if (!started) return;
        loop = std::thread([this, &instrument] {
            std::string ended;
            instrument.run(stop, ended);
        });
    }
    ~Running() {
        stop.store(true);
        if (loop.joinable()) loop.join();
    }
    std::string message;
    bool started;
    std::atomic<bool> stop{false};
    std::thread loop;
};

TEST(LiveInstrument, ProbesMoveOnlyOnTheVirtualBenchAndOnlyToACircuit) {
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
                 {"speaker(re=6.2,le=0.5m,fs=45,qms=4,qes=0.5)", ScpiError::NoError},
                 {"Q=5", ScpiError::IllegalParameterValue},
                 {"", ScpiError::IllegalParameterValue},
                 {"R=-1", ScpiError::IllegalParameterValue}};
    for (const Case& c : cases) {
        EXPECT_EQ(bench.moveProbes(c.text).code, c.code) << c.text;
    }
}

// A correction on a block without the test signal, or with a standard resistor that is not
// positive, is refused with an error a client can tell apart, and writes nothing.
TEST(LiveInstrument, CorrectionsRefuseSilenceAndABadStandard) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kalvex-corr-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "Kalvex.ini";
    constexpr const char* kSilent =
        "no test signal on the left and right inputs: check the wiring and the volumes";
    const struct {
        const char* bench;
        const char* probes;
        double standard;
        CorrectionStep step;
        ScpiError code;
        const char* detail;
    } cases[] = {
        {"gain_l=0,gain_r=0", "short", 100, CorrectionStep::Short, ScpiError::DataStale, kSilent},
        {"gain_l=0,gain_r=0", "open", 100, CorrectionStep::Open, ScpiError::DataStale, kSilent},
        {"gain_l=0,gain_r=0", "R=100", 100, CorrectionStep::Load, ScpiError::DataStale, kSilent},
        {"", "R=100", 0, CorrectionStep::Load, ScpiError::SettingsConflict,
         "the standard resistor is not a positive finite resistance (CE_real = 0)"},
        {"", "open", -5, CorrectionStep::Open, ScpiError::SettingsConflict,
         "the standard resistor is not a positive finite resistance (CE_real = -5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bench) + " " + c.probes);
        VirtualService service(ParseBench(c.bench), ParseComponent(c.probes), 0.0);
        MeasurementState state;
        state.constants.CE = {c.standard, 0};
        LiveInstrument instrument(service, &service, state, file);
        Outcome outcome;
        {
            const Running running(instrument);
            ASSERT_TRUE(running.started) << running.message;
            outcome = instrument.correct(c.step);
        }
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_TRUE(outcome.detail.starts_with(c.detail)) << outcome.detail;
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    std::filesystem::remove_all(dir);
}

// Blocks without the test signal give no value: a muted output reads "could not be computed"
// (9.91E+37 over SCPI), not an impedance made of noise; open probes still read.
TEST(LiveInstrument, SilentBlocksGiveNoValue) {
    const struct {
        const char* bench;
        const char* probes;
        int status;
    } cases[] = {
        {"gain_l=0,gain_r=0", "R=100", kStatusArithmetic},
        {"", "open", kStatusGood},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bench);
        VirtualService service(ParseBench(c.bench), ParseComponent(c.probes), 0.0);
        LiveInstrument instrument(service, &service, MeasurementState{});
        const Running running(instrument);
        ASSERT_TRUE(running.started) << running.message;
        const Reading r = instrument.fetch();
        EXPECT_TRUE(r.outcome.ok()) << r.outcome.detail;
        EXPECT_EQ(r.status, c.status);
    }
}

// Other frequencies than the tones need the sweep's bench; with it, a list sweep answers
// every point at the exact tones it played (raw without a sweep calibration), one point per
// trigger in STEP mode, and a spot tone answers as one measurement.
TEST(LiveInstrument, SpotTonesAndListsRunOnTheSweepBench) {
    VirtualService service(BenchParams{}, Component{.r = 1000}, 0.0);
    {
        LiveInstrument soundCard(service, nullptr, MeasurementState{});
        EXPECT_EQ(soundCard.setSpotFrequency(1000).code, ScpiError::SettingsConflict);
        EXPECT_EQ(soundCard.setList({100, 200}).code, ScpiError::SettingsConflict);
        EXPECT_TRUE(soundCard.setList({}).ok());
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kalvex-list-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    MeasurementState state;
    state.constants.CR = {100, 0};
    LiveInstrument instrument(service, &service, state, dir / "Kalvex.ini");
    instrument.enableSweep(sweep::TimeBenchParams{}, sweep::Network::Parse("R=1k"), 0.0);
    const Running running(instrument);
    ASSERT_TRUE(running.started) << running.message;
    instrument.setTriggerSource(TriggerSource::Bus);
    instrument.setFunction(LcrFunction::RX);
    ASSERT_TRUE(instrument.setList({20, 1000, 19999.5}).ok());
    const std::vector<double> used = instrument.settings().list;
    ASSERT_EQ(used.size(), 3u);
    EXPECT_NEAR(used[2], 19999.5, 19999.5 * 2e-4);
    EXPECT_EQ(instrument.fetch().outcome.code, ScpiError::DataStale);

    const auto measure = [&] {
        uint64_t id = 0;
        EXPECT_TRUE(instrument.trigger(true, id).ok());
        EXPECT_TRUE(instrument.waitMeasurement(id).ok());
        return instrument.fetch();
    };
    const Reading sweep = measure();
    ASSERT_TRUE(sweep.outcome.ok());
    ASSERT_EQ(sweep.points.size(), 3u);
    for (const Reading& p : sweep.points) {
        EXPECT_EQ(p.status, kStatusRaw);
        EXPECT_NEAR(p.value.a, 1000, 50);
    }
    instrument.setListMode(ListMode::Step);
    EXPECT_EQ(measure().points.size(), 1u);

    ASSERT_TRUE(instrument.setList({}).ok());
    ASSERT_TRUE(instrument.setSpotFrequency(500).ok());
    const Reading spot = measure();
    EXPECT_TRUE(spot.points.empty());
    EXPECT_EQ(spot.status, kStatusRaw);
    EXPECT_NEAR(spot.value.a, 1000, 50);
    std::filesystem::remove_all(dir);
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
