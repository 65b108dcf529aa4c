#pragma once
// What the remote interface asks of the instrument. The session (the protocol) holds no
// measurement state of its own: it checks and converts parameters and calls these. The live
// instrument (live_instrument.h) implements them on the audio engine; tests use a fake.
//
// Settings are the instrument's, shared by every connection, as on a bench meter with one
// front panel; calls come from any connection's thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measure/lcr.h"
#include "remote/scpi_error.h"

namespace kalvex::remote {

enum class Aperture { Short, Medium, Long };
enum class TriggerSource { Internal, Bus, Hold, External };
enum class CorrectionStep { Short, Open, Load };  // Cal.0, Cal.^, Cal.R
// A list sweep: SEQuential runs the whole list on one trigger, STEP one point per trigger.
enum class ListMode { Sequential, Step };

// Frequencies other than the two tones are measured by the sweep path at 48000 frames a
// second: 10 Hz to 0.45 x 48000.
inline constexpr double kMinSpotHz = 10.0;
inline constexpr double kMaxSpotHz = 21600.0;
inline constexpr std::size_t kMaxListPoints = 201;

// Blocks averaged per measurement when :APER names only the time: one block is 20400
// frames, 0.46 s, so SHORt takes 0.46 s, MEDium 1.85 s and LONG 7.4 s.
inline constexpr int kShortBlocks = 1;
inline constexpr int kMediumBlocks = 4;
inline constexpr int kLongBlocks = 16;
inline constexpr int kMaxBlocks = 256;

int DefaultBlocks(Aperture aperture);

struct InstrumentSettings {
    LcrFunction function = LcrFunction::CPD;
    Tone tone = Tone::Low;
    Aperture aperture = Aperture::Medium;
    int blocks = kMediumBlocks;
    TriggerSource source = TriggerSource::Internal;
    // The exact spot tone of the sweep path in Hz, or 0 while `tone` is measured.
    double spot = 0.0;
    // The list's exact tones in Hz; while there are any, a measurement is the list sweep.
    std::vector<double> list;
    ListMode listMode = ListMode::Sequential;
    bool continuous = true;  // :INIT:CONT; the trigger system is always armed either way
    bool listPage = false;   // :DISP:PAGE LIST (else MEAS); shown nowhere

    friend bool operator==(const InstrumentSettings&, const InstrumentSettings&) = default;
};

// Success (code NoError) or the error for the caller's queue.
struct Outcome {
    ScpiError code = ScpiError::NoError;
    std::string detail;
    bool ok() const { return code == ScpiError::NoError; }
};

// Measurement status in a fetched reading.
inline constexpr int kStatusGood = 0;
inline constexpr int kStatusOverload = 1;    // the level's overload mark in some block
inline constexpr int kStatusArithmetic = 2;  // the values could not be computed
// A spot or list point of the sweep path read raw: no complete sweep calibration covers it.
inline constexpr int kStatusRaw = 4;

struct Reading {
    Outcome outcome;
    LcrValue value;  // meaningful when status is good, overload or raw
    int status = kStatusGood;
    // A list sweep's points in order (their `outcome` unused); empty for one measurement.
    std::vector<Reading> points;
};

class Instrument {
public:
    virtual ~Instrument() = default;

    virtual InstrumentSettings settings() const = 0;
    virtual void setFunction(LcrFunction function) = 0;
    // A tone: the meter's path again (the spot tone is cleared; a list stays).
    virtual void setTone(Tone tone) = 0;
    // Any other frequency (kMinSpotHz to kMaxSpotHz, checked by the caller): the sweep path's
    // spot tone. SettingsConflict where the sweep path cannot run (a sound card).
    virtual Outcome setSpotFrequency(double hz) = 0;
    // The list sweep's frequencies (in range and at most kMaxListPoints, checked by the
    // caller); empty clears the list. SettingsConflict as for the spot tone.
    virtual Outcome setList(const std::vector<double>& hz) = 0;
    virtual void setListMode(ListMode mode) = 0;
    virtual void setContinuous(bool on) = 0;
    virtual void setListPage(bool list) = 0;
    // A new averaging count or trigger source starts the measurement under way again.
    virtual void setAperture(Aperture aperture, int blocks) = 0;
    virtual void setTriggerSource(TriggerSource source) = 0;
    // *RST: default settings, the measurement started again.
    virtual void reset() = 0;

    // :INIT[:IMM]: with the internal trigger, restarts the running measurement on blocks that
    // begin from now and returns its id; otherwise the trigger system is always armed, nothing
    // happens and it returns 0.
    virtual uint64_t initiate() = 0;
    // *TRG (`bus` true) or :TRIG[:IMM]: starts a measurement on blocks that begin from now and
    // sets `id` to it (0 when the internal trigger restarts its own). *TRG only works with the
    // BUS source; a trigger while a triggered measurement runs is ignored (TriggerIgnored).
    virtual Outcome trigger(bool bus, uint64_t& id) = 0;
    // Waits until measurement `id` (from trigger or initiate) is complete; at once for 0.
    virtual Outcome waitMeasurement(uint64_t id) = 0;
    // Whether measurement `id` is complete or cancelled, or the instrument has ended: then
    // waitMeasurement(id) returns at once. Does not wait.
    virtual bool measurementDone(uint64_t id) const = 0;
    // *TST?: whether the audio runs. Does not wait.
    virtual bool running() const = 0;
    // :FETC?: with the internal trigger the newest measurement completed on blocks that began
    // after the last change of probes, calibration or settings (waiting for one if needed);
    // otherwise the measurement the last trigger started, waiting for it. A list sweep's
    // reading holds its points; a spot tone's is one reading.
    virtual Reading fetch() = 0;
    // :CORR:...: runs the step on the first block that begins after the call and writes its
    // keys to the settings file; waits until done. While a list is set, the step is the
    // sweep's instead, at the list's frequencies, written to the sweep's calibration file.
    virtual Outcome correct(CorrectionStep step) = 0;
    // :KALV:PROB: moves the virtual probes ("short", "open", "ref" or a component text).
    virtual Outcome moveProbes(std::string_view text) = 0;
};

}  // namespace kalvex::remote
