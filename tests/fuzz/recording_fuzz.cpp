// The recording reader on any file: it refuses a file with a CliError naming it, or reads
// whole blocks until fewer than a block's frames are left, never more than the file holds.
// The first byte of an input is a length of zeros to follow the rest (see below).

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "cli/recording.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A file in memory, opened again by name as the command line opens a recording.
    static const int fd = ::memfd_create("recording.wav", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    FUZZ_CHECK(fd >= 0, "memfd_create failed");
    // The first byte asks for that many KiB of zeros after the rest, so that small inputs
    // (a header and a few frames) can make files of several blocks.
    if (size == 0) return 0;
    const size_t header = size - 1;
    const size_t fileSize = header + size_t{data[0]} * 1024;
    FUZZ_CHECK(::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(fileSize)) == 0,
               "ftruncate failed");
    FUZZ_CHECK(::pwrite(fd, data + 1, header, 0) == static_cast<ssize_t>(header), "pwrite failed");

    try {
        kalvex::cli::RecordingReader reader(path);
        FUZZ_CHECK(reader.frames() >= 0, std::to_string(reader.frames()));
        std::vector<int16_t> block;
        int64_t blocks = 0;
        while (reader.readBlock(block)) {
            ++blocks;
            FUZZ_CHECK(block.size() == 2u * kalvex::kCaptureFrames, std::to_string(block.size()));
            // 16-bit stereo: each block took at least its samples' bytes from the file.
            FUZZ_CHECK(
                blocks * kalvex::kCaptureFrames * kalvex::kBytesPerFrame <=
                    static_cast<int64_t>(fileSize),
                std::to_string(blocks) + " blocks from " + std::to_string(fileSize) + " bytes");
        }
    } catch (const kalvex::cli::CliError& e) {
        FUZZ_CHECK(std::string(e.what()).starts_with(path + ": "), e.what());
        FUZZ_CHECK(e.status() == 2, e.what());
    }
    return 0;
}
