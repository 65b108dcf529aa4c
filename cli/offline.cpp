// The commands that work on recordings: analyze, calibrate FILE.

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cli/commands.h"
#include "cli/recording.h"
#include "settings/profile.h"

namespace kalvex::cli {

namespace {

// Runs one pass per complete block of `file`, state carried from block to block, and hands
// each result to `onRow`. Notes a trailing partial block on standard error.
template <typename OnRow>
void processRecording(const std::string& file, MeasurementState& state, MeasurementMode mode,
                      OnRow onRow) {
    RecordingReader reader(file);
    std::vector<int16_t> block;
    int count = 0;
    while (reader.readBlock(block)) {
        onRow(count, ProcessBlock(state, DetectBlock(block.data()), mode, "."));
        ++count;
    }
    const int64_t rest = reader.frames() - int64_t{count} * kCaptureFrames;
    if (count == 0) {
        throw CliError(file + ": no complete block (" + std::to_string(reader.frames()) +
                       " frames; a block is " + std::to_string(kCaptureFrames) + ")");
    }
    if (rest > 0) {
        std::fprintf(stderr,
                     "kalvex-cli: note: %s: the last %lld frames, less than a block, "
                     "were ignored\n",
                     file.c_str(), static_cast<long long>(rest));
    }
}

}  // namespace

MeasurementState LoadState() {
    // The instrument measures with the defaults when the file cannot be read; here that
    // would be readings from constants the user never chose, so it is an error.
    if (const auto problem = ProfileReadProblem(kSettingsFile)) {
        throw CliError(kSettingsFile.string() + ": cannot read it (" + *problem + ")");
    }
    MeasurementState state;
    try {
        LoadCalibration(state.constants);
    } catch (const SettingsOverflowError& e) {
        throw CliError(e.what());
    }
    // The instrument reads such a text as 0 without a word; here the user hears of it.
    for (const std::string& key : KeysReadAsZero(kSettingsFile)) {
        std::fprintf(stderr,
                     "kalvex-cli: note: %s: %s does not begin with a number, so it reads as 0\n",
                     kSettingsFile.string().c_str(), key.c_str());
    }
    return state;
}

int ApplyCalibration(MeasurementState& state, CalibrationKind kind) {
    auto print = [](const auto& keys) {
        for (const WrittenKey& k : keys) std::printf("%s=%s\n", k.key.c_str(), k.text.c_str());
        return 0;
    };
    try {
        switch (kind) {
            case CalibrationKind::Short:
                return print(Button1Click(state));
            case CalibrationKind::Open:
                return print(Button6Click(state));
            case CalibrationKind::Ref:
                return print(Button2Click(state));
        }
    } catch (const ArithmeticError& e) {
        std::fprintf(stderr, "kalvex-cli: %s\n", e.what());
    } catch (const CalibrationRefused& e) {
        std::fprintf(stderr, "kalvex-cli: %s; %s left as it was\n", e.what(),
                     kSettingsFile.string().c_str());
    } catch (const SettingsWriteError& e) {
        // Nothing of the calibration is in the file: a file error, as a file that cannot be read.
        throw CliError(e.what());
    }
    return 1;
}

int Analyze(const std::string& file, MeasurementMode mode, OutputFormat format,
            const std::optional<LcrOptions>& lcr) {
    MeasurementState state = LoadState();
    RowWriter writer(stdout, format, isatty(fileno(stdout)) != 0, lcr.has_value());
    RowMaker rows(writer, mode, lcr, format != OutputFormat::Text);
    bool begun = false;
    processRecording(file, state, mode, [&](int block, const PassResult& result) {
        if (!begun) writer.begin();
        begun = true;
        rows.pass(block, state, result);
    });
    rows.finish();
    return 0;
}

int CalibrateFile(CalibrationKind kind, const std::string& file) {
    MeasurementState state = LoadState();
    processRecording(file, state, MeasurementMode::R, [](int, const PassResult&) {});
    return ApplyCalibration(state, kind);
}

}  // namespace kalvex::cli
