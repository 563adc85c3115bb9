// The replaced allocation functions. Each block is [header][bytes asked for][guard bytes] in
// one malloc'd region; the sanitizer build also poisons the header and the guard, so that it
// reports a stray access when it happens rather than when the block is freed.
#include "tests/support/allocation_faults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tests/support/release_log.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above under AddressSanitizer. Clang answers through __has_feature,
// asked in a nested #if because a preprocessor without it could not parse the call.
#define SCT_HEAP_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCT_HEAP_POISON 1
#endif
#endif
#ifdef SCT_HEAP_POISON
#include <sanitizer/asan_interface.h>
#else
// Without the sanitizer both macros only evaluate their arguments, which keeps the calls below
// valid and their operands used.
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace SctTest {
namespace {

struct HeapState {
    bool armed = false;
    bool paused = false;
    // 0 fails nothing, since the first counted attempt is number 1.
    std::int64_t failAt = 0;
    std::uint32_t generation = 0;  // of the armed stretch, so older blocks are not counted
    HeapRecord record;
};
// Constant initialization makes this usable by an operator new that runs before any dynamic
// initializer.
constinit HeapState gHeap;

}  // namespace

// Looks each number up instead of using it as an index, because a failed attempt takes a number
// but adds no block. With blocks #1 of 16 bytes and #3 of 40, frees {3, 1} give {40, 16}.
std::vector<std::size_t> HeapRecord::FreedSizes() const {
    std::vector<std::size_t> sizes;
    for (const std::int64_t number : frees)
        for (const HeapBlock& block : blocks)
            if (block.number == number) sizes.push_back(block.size);
    return sizes;
}

// The new generation sets blocks of earlier stretches apart: numbering restarts at 1, so an old #3
// freed now would otherwise pass for the new #3.
void ArmHeap(std::int64_t failAt) {
    gHeap.record = {};
    gHeap.failAt = failAt;
    ++gHeap.generation;
    gHeap.armed = true;
}

HeapRecord DisarmHeap() {
    gHeap.armed = false;
    HeapRecord record = std::move(gHeap.record);
    gHeap.record = {};
    return record;
}

bool HeapArmed() { return gHeap.armed; }

// Keeps the former state, so that the end of an inner pause does not resume recording inside an
// outer one.
PausedHeap::PausedHeap() : was_(gHeap.paused) { gHeap.paused = true; }
PausedHeap::~PausedHeap() { gHeap.paused = was_; }

}  // namespace SctTest

#if SCT_OWN_ALLOCATION
namespace {

using SctTest::gHeap;
using SctTest::kHeapGuardBytes;

constexpr std::uint64_t kMagic = 0x5C7A11C0B10C4EADu;
constexpr std::uint8_t kGuardValue = 0xFD;

enum Kind : std::uint8_t { kScalar = 1, kArray = 2 };

// The alignment rounds the header's size up, so the block directly behind it is aligned as
// operator new promises.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) Header {
    std::uint64_t magic;
    std::size_t size;
    std::int64_t number;  // 0 unless recorded
    std::uint32_t generation;
    std::uint8_t kind;
};

// A broken block is a failure of the test that frees it; outside a test the run stops.
void Report(const char* what, std::size_t size) {
    if (testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
        ADD_FAILURE() << "heap block of " << size << " bytes: " << what;
        return;
    }
    std::fprintf(stderr, "heap block of %zu bytes: %s\n", size, what);
    std::abort();
}

void* Allocate(std::size_t size, Kind kind) {
    // Subtracting from SIZE_MAX avoids the overflow that adding the three sizes could cause, which
    // would end in too small a block.
    if (size > SIZE_MAX - sizeof(Header) - kHeapGuardBytes) return nullptr;
    void* raw = std::malloc(sizeof(Header) + size + kHeapGuardBytes);
    if (raw == nullptr) return nullptr;
    auto* header = new (raw) Header{kMagic, size, 0, 0, kind};
    auto* block = reinterpret_cast<std::uint8_t*>(header + 1);
    std::memset(block + size, kGuardValue, kHeapGuardBytes);
    ASAN_POISON_MEMORY_REGION(header, sizeof(Header));
    ASAN_POISON_MEMORY_REGION(block + size, kHeapGuardBytes);
    return block;
}

// Only this path counts. The record's vectors grow through the throwing operator new and Allocate,
// so recording neither numbers its own memory nor recurses.
void* AllocateNothrow(std::size_t size, Kind kind) {
    const bool counted = gHeap.armed && !gHeap.paused;
    std::int64_t number = 0;
    if (counted) {
        number = ++gHeap.record.attempts;
        if (number == gHeap.failAt) return nullptr;
    }
    void* block = Allocate(size, kind);
    if (block == nullptr || !counted) return block;
    auto* header = static_cast<Header*>(block) - 1;
    ASAN_UNPOISON_MEMORY_REGION(header, sizeof(Header));
    header->number = number;
    header->generation = gHeap.generation;
    ASAN_POISON_MEMORY_REGION(header, sizeof(Header));
    gHeap.record.blocks.push_back({number, size, block, kind == kArray});
    return block;
}

// The magic is checked first, since the size that locates the guard comes from the same header. A
// changed guard or a wrong kind is reported, but the block is still freed.
void Release(void* block, Kind kind) {
    if (block == nullptr) return;
    auto* header = static_cast<Header*>(block) - 1;
    ASAN_UNPOISON_MEMORY_REGION(header, sizeof(Header));
    if (header->magic != kMagic) {
        Report("freed twice, or not handed out by operator new", 0);
        return;  // left alone: it is not ours to free
    }
    const std::size_t size = header->size;
    std::uint8_t* const guard = static_cast<std::uint8_t*>(block) + size;
    ASAN_UNPOISON_MEMORY_REGION(guard, kHeapGuardBytes);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < kHeapGuardBytes; ++i) changed += guard[i] != kGuardValue;
    if (changed != 0) {
        const std::string what = "written past its end (" + std::to_string(changed) + " of " +
                                 std::to_string(kHeapGuardBytes) + " guard bytes changed)";
        Report(what.c_str(), size);
    }
    if (header->kind != kind)
        Report(
            kind == kArray ? "taken by new, freed by delete[]" : "taken by new[], freed by delete",
            size);
    // A recorded block freed during a pause still counts, because only allocation looks at paused.
    if (header->number != 0 && gHeap.armed && header->generation == gHeap.generation) {
        gHeap.record.frees.push_back(header->number);
        SctTest::NoteRelease((kind == kArray ? "delete[] #" : "delete #") +
                             std::to_string(header->number));
    }
    header->magic = 0;
    std::free(header);
}

}  // namespace

// Goes to Allocate directly, so these blocks carry guards but are never numbered or failed by
// failAt.
void* operator new(std::size_t size) {
    if (void* block = Allocate(size, kScalar)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* block = Allocate(size, kArray)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNothrow(size, kScalar);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNothrow(size, kArray);
}
void operator delete(void* block) noexcept { Release(block, kScalar); }
void operator delete[](void* block) noexcept { Release(block, kArray); }
// The size passed in is ignored; Release uses the one in the header.
void operator delete(void* block, std::size_t) noexcept { Release(block, kScalar); }
void operator delete[](void* block, std::size_t) noexcept { Release(block, kArray); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block, kScalar); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block, kArray); }
#endif
