/*
 * Reads and writes stereo 16-bit PCM WAVE recordings. RecordingReader opens a file through
 * libsndfile, refuses any other sample rate, channel count or sample format, and hands out runs of
 * whole frames until fewer remain than asked for. RecordingWriter writes samples after a
 * fixed-size header and rewrites that header after every write, so the file on disk is always a
 * complete recording. WaveHeader builds that header, switching from RIFF to RF64 once the sizes
 * pass what 32 bits can hold; a 28-byte reservation of the same size in both forms means the
 * samples never move when the file grows.
 */
#include "cli/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

#include "audio/audio_format.h"

namespace kalvex::cli {

namespace {

// Used only when the expected rate is the default one; other rates get a message naming that rate.
const char* const kWanted = "a recording must be 44100 Hz stereo 16-bit PCM";

// Only the sample subformat bits are examined, to name what was found in the error message.
std::string sampleFormatName(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return "8-bit PCM";
        case SF_FORMAT_PCM_24:
            return "24-bit PCM";
        case SF_FORMAT_PCM_32:
            return "32-bit PCM";
        case SF_FORMAT_FLOAT:
            return "32-bit float";
        case SF_FORMAT_DOUBLE:
            return "64-bit float";
        default:
            return "not 16-bit PCM";
    }
}

}  // namespace

RecordingReader::RecordingReader(const std::filesystem::path& file, int rate) : file_(file) {
    const std::string name = file.string();
    // Checked first so a missing file gets a plain message rather than a libsndfile one.
    if (!std::filesystem::exists(file)) throw CliError(name + ": no such file");
    sf_ = sf_open(name.c_str(), SFM_READ, &info_);
    if (sf_ == nullptr) {
        // With a null handle sf_strerror reports why the last open failed.
        throw CliError(name + ": cannot read it as a recording (" + sf_strerror(nullptr) + ")");
    }
    std::string wrong;
    // Only the first mismatch is reported, in the order rate, channels, format: a 48000 Hz mono
    // file reports "48000 Hz".
    if (info_.samplerate != rate) {
        wrong = std::to_string(info_.samplerate) + " Hz";
    } else if (info_.channels != kChannels) {
        wrong = std::to_string(info_.channels) + (info_.channels == 1 ? " channel" : " channels");
    } else if ((info_.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        wrong = "samples are " + sampleFormatName(info_.format);
    }
    if (!wrong.empty()) {
        // The handle is closed here because a destructor does not run for a constructor that
        // throws.
        sf_close(sf_);
        sf_ = nullptr;
        throw CliError(name + ": " + wrong + "; " +
                       (rate == kSampleRate ? std::string(kWanted)
                                            : "expected a " + std::to_string(rate) +
                                                  " Hz stereo 16-bit PCM recording"));
    }
}

RecordingReader::~RecordingReader() {
    if (sf_ != nullptr) sf_close(sf_);
}

bool RecordingReader::readBlock(std::vector<int16_t>& interleaved) {
    return readFrames(interleaved, kCaptureFrames);
}

bool RecordingReader::readFrames(std::vector<int16_t>& interleaved, int64_t frames) {
    // A trailing run shorter than asked for is never read: with 10000 frames, 8192 consumed and
    // 4096 asked, this returns false.
    if (info_.frames - consumed_ < frames) return false;
    interleaved.resize(static_cast<std::size_t>(frames) * kChannels);
    const sf_count_t got = sf_readf_short(sf_, interleaved.data(), frames);
    // The frame count promised enough frames, so a short read is a file error rather than the end
    // of the recording.
    if (got != frames) {
        throw CliError(file_.string() + ": read failed (" + sf_strerror(sf_) + ")");
    }
    consumed_ += got;
    return true;
}

namespace {

// Bytes of the header before the samples that count towards the RIFF size (all but "RIFF" and
// the size itself), and the largest RIFF size a plain header holds: 0xFFFFFFFF is what an RF64
// header reads, so a plain one stops below it.
constexpr uint64_t kRiffHeaderBytes = kWaveHeaderBytes - 8;
constexpr uint64_t kLargestPlainRiffSize = 0xFFFFFFFEu;

// Writes tags and little-endian fields one after another from a cursor; the only size check is the
// final assert in WaveHeader.
class HeaderBuilder {
public:
    explicit HeaderBuilder(WaveHeaderBytes& out) : out_(out) {}
    void tag(const char (&name)[5]) {
        for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<unsigned char>(name[i]);
    }
    // `bytes` (at most 8) bytes of `value`, least significant first.
    void le(uint64_t value, int bytes) {
        assert(bytes <= 8);
        // le(0x1234, 2) writes the bytes 34 12.
        for (int i = 0; i < bytes; ++i) out_[at_++] = static_cast<unsigned char>(value >> (8 * i));
    }
    void zeros(int bytes) {
        for (int i = 0; i < bytes; ++i) out_[at_++] = 0;
    }
    std::size_t at() const { return at_; }

private:
    WaveHeaderBytes& out_;
    std::size_t at_ = 0;
};

}  // namespace

// True once the RIFF size, header bytes after the first 8 plus all sample bytes, goes above
// 0xFFFFFFFE.
bool NeedsRf64(int64_t frames) {
    return kRiffHeaderBytes + static_cast<uint64_t>(frames) * kBytesPerFrame >
           kLargestPlainRiffSize;
}

// In RF64 form the 32-bit RIFF and data sizes hold 0xFFFFFFFF and the real sizes sit in the ds64
// chunk.
WaveHeaderBytes WaveHeader(int64_t frames, bool rf64, int rate) {
    const uint64_t dataBytes = static_cast<uint64_t>(frames) * kBytesPerFrame;
    const uint64_t riffBytes = kRiffHeaderBytes + dataBytes;
    constexpr uint64_t kSeeDs64 = 0xFFFFFFFFu;
    WaveHeaderBytes header{};
    HeaderBuilder b(header);
    b.tag(rf64 ? "RF64" : "RIFF");
    b.le(rf64 ? kSeeDs64 : riffBytes, 4);
    b.tag("WAVE");
    // The reservation: 28 bytes, as large as a "ds64" chunk without a table.
    b.tag(rf64 ? "ds64" : "JUNK");
    // Both chunks declare 28 bytes, so a plain header turns into RF64 by rewriting it in place,
    // and readers skip the JUNK chunk.
    b.le(28, 4);
    if (rf64) {
        b.le(riffBytes, 8);
        b.le(dataBytes, 8);
        b.le(static_cast<uint64_t>(frames), 8);  // sample frames, as a "fact" chunk counts them
        b.le(0, 4);                              // no table of other large chunks
    } else {
        b.zeros(28);
    }
    b.tag("fmt ");
    // Sixteen bytes of format: tag, channels, rate, byte rate, block align and bits per sample.
    b.le(16, 4);
    b.le(1, 2);  // WAVE_FORMAT_PCM
    b.le(kChannels, 2);
    b.le(static_cast<uint64_t>(rate), 4);
    // Byte rate is the sample rate times the bytes per frame.
    b.le(static_cast<uint64_t>(rate) * kBytesPerFrame, 4);
    b.le(kBytesPerFrame, 2);
    b.le(16, 2);
    b.tag("data");
    b.le(rf64 ? kSeeDs64 : dataBytes, 4);
    assert(b.at() == header.size());
    return header;
}

RecordingWriter::RecordingWriter(const std::filesystem::path& file, int rate)
    : file_(file), rate_(rate) {
    // An existing file is truncated; 0666 is narrowed by the process umask.
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        throw CliError(file.string() + ": cannot write it (" + std::strerror(errno) + ")");
    }
    // A zero-frame header goes out at once, so a recording stopped before any samples is still a
    // valid file.
    const WaveHeaderBytes header = WaveHeader(0, false, rate_);
    writeAt(header.data(), header.size(), 0);
}

RecordingWriter::~RecordingWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// pwrite at an explicit offset leaves the file position unused, so samples and header are written
// at their own places; partial writes continue and EINTR is retried, while a zero return throws
// rather than looping forever.
void RecordingWriter::writeAt(const unsigned char* bytes, std::size_t size, int64_t offset) {
    while (size > 0) {
        const ssize_t done = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            throw CliError(file_.string() + ": write failed (" +
                           (done < 0 ? std::strerror(errno) : "nothing written") + ")");
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
        offset += done;
    }
}

void RecordingWriter::write(const int16_t* interleaved, int64_t frames) {
    const std::size_t samples = static_cast<std::size_t>(frames) * kChannels;
    // The offset comes from the frames counted so far, not from the file position.
    const int64_t offset = kWaveHeaderBytes + frames_ * kBytesPerFrame;
    // WAVE samples are little-endian: on such a host memory goes out as it is; otherwise each
    // sample is split low byte first.
    if constexpr (std::endian::native == std::endian::little) {
        writeAt(reinterpret_cast<const unsigned char*>(interleaved), samples * sizeof(int16_t),
                offset);
    } else {
        std::vector<unsigned char> bytes(samples * 2);
        for (std::size_t i = 0; i < samples; ++i) {
            const auto v = static_cast<uint16_t>(interleaved[i]);
            bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
            bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        }
        writeAt(bytes.data(), bytes.size(), offset);
    }
    frames_ += frames;
    // The header follows every write, so that whatever stops the recording, the file on disk
    // is complete.
    const WaveHeaderBytes header = WaveHeader(frames_, NeedsRf64(frames_), rate_);
    writeAt(header.data(), header.size(), 0);
}

}  // namespace kalvex::cli
