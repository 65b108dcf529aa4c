#pragma once
// A moveable memory block in the manner of the platform's global memory: allocated, locked
// once to obtain its address, unlocked and freed. Failures can be forced for tests.

#include <cstddef>
#include <memory>

namespace kalvex {

class GlobalMemory {
public:
    GlobalMemory() = default;
    ~GlobalMemory();
    GlobalMemory(const GlobalMemory&) = delete;
    GlobalMemory& operator=(const GlobalMemory&) = delete;

    // Reserves `bytes` zeroed bytes. False when the allocation fails (or is forced to).
    bool allocate(std::size_t bytes);
    // The block's address, stable until unlock; nullptr when nothing is allocated or the
    // lock is forced to fail.
    void* lock();
    void unlock();
    // Releases the block; harmless when nothing is held.
    void free();

    bool locked() const { return locked_; }

    // The next allocate() and/or lock() fail.
    void failForTest(bool allocFails, bool lockFails) {
        allocFails_ = allocFails;
        lockFails_ = lockFails;
    }

private:
    std::unique_ptr<std::byte[]> block_;
    bool locked_ = false;
    bool allocFails_ = false;
    bool lockFails_ = false;
};

}  // namespace kalvex
