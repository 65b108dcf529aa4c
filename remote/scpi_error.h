#pragma once
// The error codes a client reads with :SYST:ERR?, their standard texts, and the queue that
// holds them. Every error the remote interface reports comes from this one table.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace kalvex::remote {

enum class ScpiError : int {
    NoError = 0,
    Command = -100,
    InvalidCharacter = -101,
    Syntax = -102,
    InvalidSeparator = -103,
    DataType = -104,
    ParameterNotAllowed = -108,
    MissingParameter = -109,
    MnemonicTooLong = -112,
    UndefinedHeader = -113,
    NumericData = -120,
    InvalidCharacterInNumber = -121,
    InvalidCharacterData = -141,
    InvalidStringData = -151,
    Execution = -200,
    TriggerIgnored = -211,
    SettingsConflict = -221,
    DataOutOfRange = -222,
    IllegalParameterValue = -224,
    DataStale = -230,
    Hardware = -240,
    MassStorage = -250,
    DeviceSpecific = -300,
    System = -310,
    QueueOverflow = -350,
    InputBufferOverrun = -363,
};

// The standard text of a code ("Undefined header"). Pure.
std::string_view ErrorText(ScpiError code);

// Characters of a detail that an answer shows; a longer one ends in "...".
inline constexpr std::size_t kShownDetail = 80;

// An error with an optional detail that follows the standard text after ';'.
struct ErrorEntry {
    ScpiError code = ScpiError::NoError;
    std::string detail;
};

// `<code>,"<text>[;<detail>]"` as :SYST:ERR? answers. The detail is cut to a readable
// length and anything but printable ASCII in it becomes '?', so a client's binary bytes
// never come back inside an answer; a '"' is doubled as string data requires. Pure.
std::string FormatError(const ErrorEntry& entry);

// The error queue of one connection: first in, first out, at most kCapacity entries. When
// it is full the newest entry is replaced by -350 "Queue overflow", so the oldest errors,
// usually the cause of the rest, are kept. An entry keeps no more of its detail than an
// answer shows, so a queue holds a few kilobytes whatever the lines were. One thread (the
// connection's).
class ErrorQueue {
public:
    static constexpr std::size_t kCapacity = 10;

    void push(ScpiError code, std::string_view detail = {});
    // The oldest entry, removed; 0,"No error" when empty.
    ErrorEntry pop();
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    // The bytes the entries' details hold, for the bound above.
    std::size_t detailBytes() const;

private:
    std::deque<ErrorEntry> entries_;
};

}  // namespace kalvex::remote
