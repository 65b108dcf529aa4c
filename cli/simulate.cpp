// simulate: what the virtual bench records, as a WAV file.

#include "cli/commands.h"
#include "cli/recording.h"

namespace kalvex::cli {

int Simulate(const std::string&, const std::string&, int, const std::string&) {
    throw CliError("the virtual bench is not available in this build");
}

}  // namespace kalvex::cli
