/*
 * Keeps the largest allocation request seen while a watch is alive. Sanitizer hooks, or
 * replacements for the C allocation functions, pass each requested size to Note, which ignores it
 * unless gWatching is set. The AllocationWatch constructor clears gLargest before it sets
 * gWatching; the destructor only stops the recording.
 */
#include "tests/support/allocation_watch.h"

#include <atomic>
#include <cstddef>

#include "tests/support/allocation_hooks.h"

namespace {

std::atomic<bool> gWatching{false};
std::atomic<std::size_t> gLargest{0};

void Note(std::size_t size) {
    if (!gWatching.load(std::memory_order_relaxed)) return;
    std::size_t seen = gLargest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
    // has stored one at least as large.
    while (size > seen && !gLargest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

#ifdef SCT_ALLOCATION_HOOKS
void OnAllocation(const volatile void*, std::size_t size) { Note(size); }
void OnRelease(const volatile void*) {}
#endif

}  // namespace

#ifndef SCT_ALLOCATION_HOOKS
// The C library's own allocator, which these replacements hand every request on to, so that
// blocks from either side may be freed by the other.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
    Note(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    std::size_t bytes;
    // A product that overflows is noted as the largest size_t rather than as its wrapped value.
    Note(__builtin_mul_overflow(count, size, &bytes) ? static_cast<std::size_t>(-1) : bytes);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    Note(size);
    return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}
#endif

namespace SctTest {

AllocationWatch::AllocationWatch() {
#ifdef SCT_ALLOCATION_HOOKS
    [[maybe_unused]] static const int installed =
        __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease);
#endif
    gLargest = 0;
    gWatching = true;
}

AllocationWatch::~AllocationWatch() { gWatching = false; }

std::size_t AllocationWatch::Largest() const { return gLargest.load(); }

void AllocationWatch::Restart() { gLargest = 0; }

}  // namespace SctTest
