#pragma once
// Recordings on disk: stereo 16-bit PCM, at 44100 Hz for the meter's path and at the sweep's rate
// for sweeps.

#include <sndfile.h>

#include <array>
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

// The header of a recording: RIFF/WAVE with a plain PCM "fmt " chunk (format tag 1, which
// every WAV reader takes), a 28-byte "JUNK" chunk before it and the "data" chunk after it.
// Past 4 GiB the 32-bit sizes cannot hold the file: the header becomes RF64, the "JUNK" chunk
// becomes the "ds64" chunk that holds the 64-bit sizes, and the 32-bit sizes read 0xFFFFFFFF.
// The samples start at the same offset in both forms.
inline constexpr int kWaveHeaderBytes = 80;
using WaveHeaderBytes = std::array<unsigned char, kWaveHeaderBytes>;

// True when a recording of `frames` frames no longer fits in a plain RIFF/WAVE header.
bool NeedsRf64(int64_t frames);

// The header for a recording of `frames` frames at `rate`, in the RF64 form when `rf64` is set.
WaveHeaderBytes WaveHeader(int64_t frames, bool rf64, int rate = kSampleRate);

// Writes a stereo 16-bit PCM WAV file at `rate` (44100 Hz unless given), RF64 once it passes
// 4 GiB. Every write leaves a file whose header matches its data, so an interrupted recording
// is still a valid, complete file.
class RecordingWriter {
public:
    explicit RecordingWriter(const std::filesystem::path& file, int rate = kSampleRate);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    void write(const int16_t* interleaved, int64_t frames);

private:
    void writeAt(const unsigned char* bytes, std::size_t size, int64_t offset);

    std::filesystem::path file_;
    int fd_ = -1;
    int rate_;
    int64_t frames_ = 0;
};

}  // namespace kalvex::cli
