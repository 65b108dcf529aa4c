#pragma once
// Recordings on disk: stereo 16-bit PCM, at 44100 Hz for the meter's path and at the sweep's rate
// for sweeps.

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "audio/audio_format.h"

namespace kalvex::cli {

// A failure the user caused or can fix (a file, an option, a device): one line of text and
// the process's exit status.
class CliError : public std::runtime_error {
public:
    CliError(const std::string& text, int status = 2) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Reads a recording block by block. The constructor checks rate, channels and sample format
// and throws CliError naming the file when any is wrong or the file cannot be read.
class RecordingReader {
public:
    // `rate`: the sample rate the recording must have.
    explicit RecordingReader(const std::filesystem::path& file, int rate = kSampleRate);
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    // Fills `interleaved` with the next kCaptureFrames frames; false (and nothing read) when
    // fewer than that are left.
    bool readBlock(std::vector<int16_t>& interleaved);
    // Fills `interleaved` with the next `frames` frames; false (and nothing read) when fewer
    // than that are left.
    bool readFrames(std::vector<int16_t>& interleaved, int64_t frames);

    int64_t frames() const { return info_.frames; }

private:
    std::filesystem::path file_;
    SF_INFO info_{};
    SNDFILE* sf_ = nullptr;
    int64_t consumed_ = 0;
};

// Writes a stereo 16-bit PCM WAV file at `rate` (44100 Hz unless given), RF64 once it passes 4 GiB.
// Every write leaves a file whose header matches its data, so an interrupted recording is still a
// valid, complete file.
class RecordingWriter {
public:
    explicit RecordingWriter(const std::filesystem::path& file, int rate = kSampleRate);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    void write(const int16_t* interleaved, int64_t frames);

private:
    std::filesystem::path file_;
    SNDFILE* sf_ = nullptr;
};

}  // namespace kalvex::cli
