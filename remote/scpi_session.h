#pragma once
// One connection's side of the remote interface: lines in, answers out. It keeps the
// connection's error queue and runs each command through the command table on an
// Instrument. No I/O: the server moves the bytes, tests call feed() directly.

#include <cstdint>
#include <optional>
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

// The bits of the IEEE 488.2 registers as this interface sets them.
namespace status {
// Standard event status register (*ESR?, enabled by *ESE).
inline constexpr int kOperationComplete = 1;  // *OPC: the operations before it have ended
inline constexpr int kQueryError = 4;         // -4xx
inline constexpr int kDeviceError = 8;        // -3xx
inline constexpr int kExecutionError = 16;    // -2xx
inline constexpr int kCommandError = 32;      // -1xx
// Status byte (*STB?, enabled by *SRE; bit 6 is the summary of the others).
inline constexpr int kErrorQueue = 4;     // the error queue is not empty
inline constexpr int kEventSummary = 32;  // *ESR & *ESE is not zero
inline constexpr int kRequestService = 64;
inline constexpr int kOperationSummary = 128;  // :STAT:OPER? & :STAT:OPER:ENAB is not zero
// Operation status register (:STAT:OPER:COND? and :STAT:OPER?).
inline constexpr int kMeasuring = 16;
}  // namespace status

// A connection's status: its error queue and the registers of the status model. The
// registers belong to the connection, as its error queue does, so one client's *CLS or
// *ESR? never takes another's events away. One thread (the connection's).
struct SessionStatus {
    ErrorQueue errors;
    int eventStatus = 0;     // *ESR?
    int eventEnable = 0;     // *ESE
    int serviceEnable = 0;   // *SRE
    int operationEvent = 0;  // :STAT:OPER?
    int operationEnable = 0;
    uint64_t reported = 0;  // every error ever pushed, for tests and the fuzzer
    // The measurement this connection's last :INIT or trigger started; 0 for none.
    uint64_t lastStarted = 0;
    // The measurement a *OPC waits for, or nullopt when no *OPC is pending.
    std::optional<uint64_t> opcPending;
    // The measurement the operation register's measuring bit follows (0: none).
    uint64_t measuring = 0;

    // Queues the error and sets its class's bit in the event status register.
    void push(ScpiError code, std::string_view detail = {});
};

class Session {
public:
    Session(Instrument& instrument, std::string identity = Identity());

    // Takes the next bytes of the connection and runs every line they complete. Returns what
    // to send back: for each line with queries, their answers joined by ';' and a '\n'
    // ("" when there is nothing). A command error (-1xx) ends its line; the answers given
    // before it are still sent. Blocks while the instrument waits (a fetch, a calibration,
    // *OPC?, *WAI). The connection's thread.
    //
    // Headers: a header after ';' without a leading ':' is looked up below the previous
    // header's path first, as SCPI reads it ("CORR:SHOR;OPEN" is :CORR:OPEN), and only when
    // nothing matches there from the root ("FUNC:IMP CSRS;FREQ 11025"). Since the strict
    // reading is tried first, the fallback only gives a meaning to lines SCPI would reject.
    std::string feed(std::string_view bytes);

    const ErrorQueue& errors() const { return status_.errors; }
    const SessionStatus& status() const { return status_; }

private:
    std::string runLine(std::string_view line);

    Instrument& instrument_;
    std::string identity_;
    LineAssembler lines_;
    SessionStatus status_;
};

}  // namespace kalvex::remote
