/*
 * Turns error codes into their standard texts through a fixed table, formats entries as :SYST:ERR?
 * answers and keeps one connection's bounded queue; push keeps one detail character past what
 * FormatError shows so that FormatError can still tell a cut detail.
 */
#include "remote/scpi_error.h"

#include <utility>

namespace kalvex::remote {

namespace {

constexpr std::pair<ScpiError, std::string_view> kTexts[] = {
    {ScpiError::NoError, "No error"},
    {ScpiError::Command, "Command error"},
    {ScpiError::InvalidCharacter, "Invalid character"},
    {ScpiError::Syntax, "Syntax error"},
    {ScpiError::InvalidSeparator, "Invalid separator"},
    {ScpiError::DataType, "Data type error"},
    {ScpiError::ParameterNotAllowed, "Parameter not allowed"},
    {ScpiError::MissingParameter, "Missing parameter"},
    {ScpiError::MnemonicTooLong, "Program mnemonic too long"},
    {ScpiError::UndefinedHeader, "Undefined header"},
    {ScpiError::NumericData, "Numeric data error"},
    {ScpiError::InvalidCharacterInNumber, "Invalid character in number"},
    {ScpiError::InvalidCharacterData, "Invalid character data"},
    {ScpiError::InvalidStringData, "Invalid string data"},
    {ScpiError::Execution, "Execution error"},
    {ScpiError::TriggerIgnored, "Trigger ignored"},
    {ScpiError::SettingsConflict, "Settings conflict"},
    {ScpiError::DataOutOfRange, "Data out of range"},
    {ScpiError::IllegalParameterValue, "Illegal parameter value"},
    {ScpiError::DataStale, "Data corrupt or stale"},
    {ScpiError::Hardware, "Hardware error"},
    {ScpiError::MassStorage, "Mass storage error"},
    {ScpiError::DeviceSpecific, "Device-specific error"},
    {ScpiError::System, "System error"},
    {ScpiError::QueueOverflow, "Queue overflow"},
    {ScpiError::InputBufferOverrun, "Input buffer overrun"},
};

}  // namespace

std::string_view ErrorText(ScpiError code) {
    // A linear search of the table; a code not listed gives "Unknown error".
    for (const auto& [c, text] : kTexts) {
        if (c == code) return text;
    }
    return "Unknown error";
}

// For DataOutOfRange with detail x"y the answer is -222,"Data out of range;x""y": the detail is
// cut to kShownDetail and made printable before the whole text has its quotes doubled.
std::string FormatError(const ErrorEntry& entry) {
    std::string text(ErrorText(entry.code));
    if (!entry.detail.empty()) {
        text += ';';
        const std::string_view detail(entry.detail);
        const std::string_view shown = detail.substr(0, kShownDetail);
        for (const char ch : shown) {
            const auto byte = static_cast<unsigned char>(ch);
            text += (byte >= 0x20 && byte < 0x7F) ? ch : '?';
        }
        if (detail.size() > shown.size()) text += "...";
    }
    std::string quoted;
    for (const char ch : text) {
        quoted += ch;
        if (ch == '"') quoted += '"';
    }
    return std::to_string(static_cast<int>(entry.code)) + ",\"" + quoted + "\"";
}

void ErrorQueue::push(ScpiError code, std::string_view detail) {
    if (code == ScpiError::NoError) return;
    // At kCapacity the last entry is overwritten, so further errors keep replacing that one slot
    // with -350 and the size stays at kCapacity.
    if (entries_.size() >= kCapacity) {
        entries_.back() = {ScpiError::QueueOverflow, {}};
        return;
    }
    // One character beyond what is shown keeps the "..." that says the detail was cut.
    entries_.push_back({code, std::string(detail.substr(0, kShownDetail + 1))});
}

std::size_t ErrorQueue::detailBytes() const {
    std::size_t bytes = 0;
    // Capacity rather than size, so the count is of the memory the details hold.
    for (const ErrorEntry& e : entries_) bytes += e.detail.capacity();
    return bytes;
}

ErrorEntry ErrorQueue::pop() {
    // An empty queue gives a default entry, NoError with no detail, which FormatError renders as
    // 0,"No error".
    if (entries_.empty()) return {};
    ErrorEntry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
}

}  // namespace kalvex::remote
