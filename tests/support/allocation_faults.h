// The test programs' heap: every block carries guard bytes behind it, checked when it is freed,
// and the nothrow allocations (the plug-in's only kind) can be recorded and made to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ThreadSanitizer defines the allocation functions itself; there the heap is the sanitizer's,
// nothing is recorded and allocation faults are skipped.
#if defined(__SANITIZE_THREAD__)
#define SCT_OWN_ALLOCATION 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SCT_OWN_ALLOCATION 0
#endif
#endif
#ifndef SCT_OWN_ALLOCATION
#define SCT_OWN_ALLOCATION 1
#endif

namespace SctTest {

// A recorded nothrow allocation.
struct HeapBlock {
    std::int64_t number;  // its place among the nothrow allocations asked for, from 1
    std::size_t size;
    const void* address;
    bool array;  // new[] rather than new
};

// What one armed stretch saw.
struct HeapRecord {
    std::int64_t attempts = 0;        // nothrow allocations asked for, a failed one included
    std::vector<HeapBlock> blocks;    // those handed out, in order
    std::vector<std::int64_t> frees;  // numbers of recorded blocks, in the order freed
    std::size_t Live() const { return blocks.size() - frees.size(); }
    // The sizes of the blocks in the order they were freed.
    std::vector<std::size_t> FreedSizes() const;
};

// While armed and not paused, nothrow allocations are numbered and recorded, and the one
// numbered failAt gives null. Frees of recorded blocks go to the release log too, as
// "delete[] #3" or "delete #7".
void ArmHeap(std::int64_t failAt = 0);
// Stops recording and returns what was recorded.
HeapRecord DisarmHeap();
bool HeapArmed();

// Allocations made meanwhile are not the plug-in's (e.g. a colour engine's own).
class PausedHeap {
public:
    PausedHeap();
    ~PausedHeap();
    PausedHeap(const PausedHeap&) = delete;
    PausedHeap& operator=(const PausedHeap&) = delete;

private:
    bool was_;
};

// Bytes checked behind every block.
inline constexpr std::size_t kHeapGuardBytes = 16;

}  // namespace SctTest
