// Failing allocations for tests. The plug-in allocates only with the nothrow forms of new,
// which a test program replaces by including this header in exactly one of its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// ThreadSanitizer defines the allocation functions itself; there the replacement is left out
// and allocation faults are skipped.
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

// While counting and not paused, each nothrow allocation is numbered; the one numbered
// failAt gives null.
struct AllocationFaults {
    bool counting = false;
    bool paused = false;  // e.g. inside a colour engine, whose allocations are not the plug-in's
    std::int64_t failAt = 0;
    std::int64_t count = 0;

    bool Fails() {
        if (!counting || paused) return false;
        return ++count == failAt;
    }
};
inline AllocationFaults gAllocations;

}  // namespace SctTest

#if SCT_OWN_ALLOCATION
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (SctTest::gAllocations.Fails()) return nullptr;
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (SctTest::gAllocations.Fails()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete[](p); }
#endif
