#include "cli/recording.h"

#include <string>

#include "audio/audio_format.h"

namespace kalvex::cli {

namespace {

const char* const kWanted = "a recording must be 44100 Hz stereo 16-bit PCM";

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
    if (!std::filesystem::exists(file)) throw CliError(name + ": no such file");
    sf_ = sf_open(name.c_str(), SFM_READ, &info_);
    if (sf_ == nullptr) {
        throw CliError(name + ": cannot read it as a recording (" + sf_strerror(nullptr) + ")");
    }
    std::string wrong;
    if (info_.samplerate != rate) {
        wrong = std::to_string(info_.samplerate) + " Hz";
    } else if (info_.channels != kChannels) {
        wrong = std::to_string(info_.channels) + (info_.channels == 1 ? " channel" : " channels");
    } else if ((info_.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        wrong = "samples are " + sampleFormatName(info_.format);
    }
    if (!wrong.empty()) {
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
    if (info_.frames - consumed_ < frames) return false;
    interleaved.resize(static_cast<std::size_t>(frames) * kChannels);
    const sf_count_t got = sf_readf_short(sf_, interleaved.data(), frames);
    if (got != frames) {
        throw CliError(file_.string() + ": read failed (" + sf_strerror(sf_) + ")");
    }
    consumed_ += got;
    return true;
}

RecordingWriter::RecordingWriter(const std::filesystem::path& file, int rate) : file_(file) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = kChannels;
    // A WAV file's sizes are 32-bit: past 4 GiB (about 6.8 hours) they would wrap. Written as
    // RF64, whose header keeps room for 64-bit sizes and which stays a plain RIFF/WAVE file
    // while it is smaller than that: the header becomes RF64 only once it must.
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    sf_ = sf_open(file.string().c_str(), SFM_WRITE, &info);
    if (sf_ == nullptr) {
        throw CliError(file.string() + ": cannot write it (" + sf_strerror(nullptr) + ")");
    }
    // Both settings only take before the first sample is written.
    sf_command(sf_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Rewrite the header after every write, so that whatever stops the recording, the
    // file on disk is complete.
    sf_command(sf_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

RecordingWriter::~RecordingWriter() {
    if (sf_ != nullptr) sf_close(sf_);
}

void RecordingWriter::write(const int16_t* interleaved, int64_t frames) {
    if (sf_writef_short(sf_, interleaved, frames) != frames) {
        throw CliError(file_.string() + ": write failed (" + sf_strerror(sf_) + ")");
    }
}

}  // namespace kalvex::cli
