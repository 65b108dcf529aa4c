// kalvex-cli check through the real binary on the virtual bench: the noise floor it reports,
// clipping, and its predicted scatter against the scatter of `measure` on the same bench.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "json_reader.h"

namespace kalvex::test {
namespace {

// The three calibrations on the quiet virtual bench, once for the whole suite.
class CheckOnBench : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<WorkFolder>();
        for (const auto& [component, kind] :
             {std::pair{"short", "short"}, std::pair{"open", "open"}, std::pair{"R=100", "ref"}}) {
            ASSERT_EQ(folder_->cli(std::string("simulate ") + component + " cal.wav").status, 0);
            ASSERT_EQ(folder_->cli(std::string("calibrate ") + kind + " cal.wav").status, 0);
        }
    }
    static void TearDownTestSuite() { folder_.reset(); }

    // `check --json` with the probes shorted on a bench with `bench`.
    static Json check(const std::string& bench) {
        const CliRun run = folder_->cli("check --virtual short --speed 0 --json --bench " + bench);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return JsonReader(run.out).document();
    }

    static std::unique_ptr<WorkFolder> folder_;
};
std::unique_ptr<WorkFolder> CheckOnBench::folder_;

// The JSON object has exactly its keys, a prediction per range, and the noise floor that
// the bench adds (to 2 dB: the rounding to 16 bits adds a little at -96 dBFS).
TEST_F(CheckOnBench, ReportsTheBenchNoiseFloor) {
    for (const double noise : {-80.0, -96.0}) {
        SCOPED_TRACE(noise);
        const Json j = check("noise=" + std::to_string(noise));
        EXPECT_EQ(j.keys(),
                  (std::set<std::string>{"calibrated", "blocks", "left_out", "gaps", "level_dbfs",
                                         "clipped_samples", "noise_dbfs", "thd_db", "balance",
                                         "balance_spread", "predicted", "verdict"}));
        EXPECT_EQ(j["calibrated"].kind, Json::Kind::Bool);
        EXPECT_EQ(number(j["blocks"]), 8);
        EXPECT_TRUE(j["left_out"].items.empty());
        EXPECT_EQ(number(j["gaps"]), 0);
        EXPECT_EQ(number(j["clipped_samples"]), 0);
        for (const char* input : {"left", "right"}) {
            EXPECT_NEAR(number(j["noise_dbfs"][input]), noise, 2.0) << input;
            // Gains 0.70 and 0.72 on two tones of 15000: about -4 dBFS.
            EXPECT_NEAR(number(j["level_dbfs"][input]), -4, 0.5) << input;
            // The bench's tones are pure but for the rounding to 16 bits.
            EXPECT_LT(number(j["thd_db"][input]), -80) << input;
        }
        for (const char* tone : {"1102.5", "11025"}) {
            for (const char* set : {"balance", "balance_spread"}) {
                EXPECT_EQ(j[set][tone].keys(), (std::set<std::string>{"gain_db", "phase_deg"}));
            }
            // The right input is 0.72 / 0.70 of the left.
            EXPECT_NEAR(number(j["balance"][tone]["gain_db"]), 20 * std::log10(0.72 / 0.70), 0.02);
        }
        // Skew of 0.05 frames: the right input lags by 0.45 deg at 1102.5 Hz, 4.5 deg at 11025.
        EXPECT_NEAR(number(j["balance"]["11025"]["phase_deg"]), -4.5, 0.1);
        ASSERT_EQ(j["predicted"].items.size(), 22u);
        EXPECT_EQ(
            j["predicted"].items.front().keys(),
            (std::set<std::string>{"component", "mode", "sigma_percent", "measured_percent"}));
        EXPECT_EQ(j["verdict"].kind, Json::Kind::String);
    }
}

TEST_F(CheckOnBench, HotInputReportsClipping) {
    const Json j = check("gain_l=1.3");
    EXPECT_GT(number(j["clipped_samples"]), 0);
    EXPECT_GT(number(j["level_dbfs"]["left"]), 0);
    EXPECT_NE(j["verdict"].text.find("First to fix: clipping"), std::string::npos)
        << j["verdict"].text;
}

// The text for people: one line per input, per tone and per range, and the verdict.
TEST_F(CheckOnBench, TextIsAShortTable) {
    const CliRun run = folder_->cli("check --virtual short --speed 0 --blocks 3");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = Split(run.out, '\n');
    ASSERT_EQ(lines.size(), 35u) << run.out;
    EXPECT_EQ(lines[0], "Card check over 3 blocks, 0 gap frames, 0 device xruns");
    EXPECT_EQ(lines[3].rfind("left ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[8].rfind("11025 Hz ", 0), 0u) << lines[8];
    EXPECT_EQ(lines[11].rfind("R=1      R ", 0), 0u) << lines[11];
    EXPECT_EQ(lines[32].rfind("L=10     L ", 0), 0u) << lines[32];
    EXPECT_EQ(lines[34].rfind("Within 0.1 %: R 1 to ", 0), 0u) << lines[34];
}

// One block shows no spread from block to block: the table leaves it out, JSON has null, and
// neither pretends it was 0.
TEST_F(CheckOnBench, OneBlockHasNoSpread) {
    const CliRun text = folder_->cli("check --virtual short --speed 0 --blocks 1");
    ASSERT_EQ(text.status, 0) << text.err;
    const auto lines = Split(text.out, '\n');
    ASSERT_GT(lines.size(), 8u) << text.out;
    EXPECT_EQ(lines[0], "Card check over 1 block, 0 gap frames, 0 device xruns");
    for (const std::size_t tone : {7u, 8u}) {
        EXPECT_EQ(lines[tone].substr(lines[tone].size() - 11), "- dB, - deg") << lines[tone];
    }
    const CliRun json = folder_->cli("check --virtual short --speed 0 --blocks 1 --json");
    ASSERT_EQ(json.status, 0) << json.err;
    const Json j = JsonReader(json.out).document();
    for (const char* tone : {"1102.5", "11025"}) {
        EXPECT_EQ(j["balance_spread"][tone].keys(),
                  (std::set<std::string>{"gain_db", "phase_deg"}));
        for (const char* part : {"gain_db", "phase_deg"}) {
            EXPECT_EQ(j["balance_spread"][tone][part].kind, Json::Kind::Null) << tone << part;
            EXPECT_EQ(j["balance"][tone][part].kind, Json::Kind::Number) << tone << part;
        }
    }
}

// Without a calibration the check says so, in the text and in JSON; calibrated, it does not.
TEST_F(CheckOnBench, NotesWhenUncalibrated) {
    WorkFolder fresh;
    for (const WorkFolder* folder : {&fresh, folder_.get()}) {
        const bool calibrated = folder != &fresh;
        const CliRun text = folder->cli("check --virtual short --speed 0 --blocks 2");
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out.find("\nUncalibrated: no calibration in the settings file, so the "
                                "predictions use the default constants\n") != std::string::npos,
                  !calibrated)
            << text.out;
        const CliRun json = folder->cli("check --virtual short --speed 0 --blocks 2 --json");
        EXPECT_EQ(
            json.out.rfind(calibrated ? "{\"calibrated\":true," : "{\"calibrated\":false,", 0), 0u)
            << json.out;
    }
}

struct ScatterCase {
    const char* component;
    const char* mode;
    const char* column;  // the result the reading comes from alone in this range
};

// Standard deviation of a column over the rows, in percent of its mean.
double spreadPercent(const std::string& csv, const std::string& column) {
    const auto lines = Split(csv, '\n');
    const auto names = Split(lines.front(), ',');
    const auto at = std::find(names.begin(), names.end(), column) - names.begin();
    std::vector<double> values;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        values.push_back(std::strtod(Split(lines[i], ',').at(at).c_str(), nullptr));
    }
    double mean = 0, square = 0;
    for (double v : values) mean += v / static_cast<double>(values.size());
    for (double v : values) square += (v - mean) * (v - mean);
    return 100 * std::sqrt(square / static_cast<double>(values.size() - 1)) / std::fabs(mean);
}

// The prediction for one block against the scatter of 20 blocks of `measure` on the same
// bench. A standard deviation from 20 blocks strays beyond a factor 1.5 about once in fifty
// tries even when the prediction is exact, so a miss is tried again once on fresh noise; a
// wrong prediction misses both times.
TEST_F(CheckOnBench, PredictsTheScatterOfMeasure) {
    const ScatterCase cases[] = {{"R=10k", "R", "R2"},
                                 {"R=100", "R", "R2"},
                                 {"C=10n", "C", "X1"},  // read at 11025 Hz alone
                                 {"L=1m", "L", "X1"}};  // likewise
    for (const char* noise : {"-80", "-90"}) {
        const Json j = check(std::string("noise=") + noise);
        for (const ScatterCase& c : cases) {
            SCOPED_TRACE(std::string(c.component) + " at " + noise + " dBFS");
            double predicted = NAN;
            for (const Json& p : j["predicted"].items) {
                if (p["component"].text == c.component) {
                    EXPECT_EQ(p["mode"].text, c.mode);
                    predicted = number(p["sigma_percent"]);
                }
            }
            double ratio = NAN;
            for (const char* seed : {"1", "2"}) {
                const CliRun run = folder_->cli(std::string("measure --speed 0 --blocks 20 --csv") +
                                                " --virtual " + c.component + " --mode " + c.mode +
                                                " --bench noise=" + noise + ",seed=" + seed);
                ASSERT_EQ(run.status, 0) << run.err;
                ASSERT_EQ(Split(run.out, '\n').size(), 21u) << run.out;
                ratio = predicted / spreadPercent(run.out, c.column);
                RecordProperty(std::string(c.component) + "_" + noise + "_seed" + seed,
                               std::to_string(ratio));
                if (ratio > 1 / 1.5 && ratio < 1.5) break;
            }
            EXPECT_GT(ratio, 1 / 1.5);
            EXPECT_LT(ratio, 1.5);
        }
    }
}

}  // namespace
}  // namespace kalvex::test
