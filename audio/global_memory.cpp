/*
 * Holds the block as a zeroed heap array. lock just returns its address and sets a flag, and free,
 * which the destructor also runs, clears both.
 */
#include "audio/global_memory.h"

#include <new>

namespace kalvex {

GlobalMemory::~GlobalMemory() { free(); }

bool GlobalMemory::allocate(std::size_t bytes) {
    if (allocFails_) return false;
    block_.reset(new (std::nothrow) std::byte[bytes]());
    return block_ != nullptr;
}

void* GlobalMemory::lock() {
    if (!block_ || lockFails_) return nullptr;
    locked_ = true;
    return block_.get();
}

void GlobalMemory::unlock() { locked_ = false; }

void GlobalMemory::free() {
    locked_ = false;
    block_.reset();
}

}  // namespace kalvex
