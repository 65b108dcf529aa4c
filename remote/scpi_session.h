#pragma once
// One connection's side of the remote interface: lines in, answers out. It keeps the
// connection's error queue and runs each command through the command table on an
// Instrument. No I/O: the server moves the bytes, tests call feed() directly.

#include <cstdint>
#include <string>
#include <string_view>

#include "remote/instrument.h"
#include "remote/scpi_error.h"
#include "remote/scpi_parser.h"

namespace kalvex::remote {

// "Kalvex,kalvex-cli,0,<version>", the answer to *IDN?.
std::string Identity();

// Decimal numbers as the interface answers them: "+4.70012E-06". Pure.
std::string FormatNr3(double value);

class Session {
public:
    Session(Instrument& instrument, std::string identity = Identity());

    // Takes the next bytes of the connection and runs every line they complete. Returns what
    // to send back: for each line with queries, their answers joined by ';' and a '\n'
    // ("" when there is nothing). A command error (-1xx) ends its line; the answers given
    // before it are still sent. Blocks while the instrument waits (a fetch, a calibration).
    // The connection's thread.
    std::string feed(std::string_view bytes);

    const ErrorQueue& errors() const { return errors_; }

private:
    std::string runLine(std::string_view line);

    Instrument& instrument_;
    std::string identity_;
    LineAssembler lines_;
    ErrorQueue errors_;
    uint64_t lastTriggered_ = 0;  // the measurement this connection's last trigger started
};

}  // namespace kalvex::remote
