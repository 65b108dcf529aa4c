// The live commands: measure, calibrate without a file, record, devices.

#include "cli/commands.h"
#include "cli/recording.h"

namespace kalvex::cli {

int Measure(const LiveOptions&, MeasurementMode, int, OutputFormat) {
    throw CliError("live measurement is not available in this build");
}
int CalibrateLive(const LiveOptions&, CalibrationKind) {
    throw CliError("live calibration is not available in this build");
}
int Record(const LiveOptions&, const std::string&, int) {
    throw CliError("recording is not available in this build");
}
int Devices() { throw CliError("device listing is not available in this build"); }

}  // namespace kalvex::cli
