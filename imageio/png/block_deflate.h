// The PNG writer's block deflate: a block of rows is filtered and deflated on its own, primed
// with the 32 KiB of filtered bytes before it, so that blocks deflated on several threads join
// into one zlib stream.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tessarine::ImageIo::Png {

// How a level filters and deflates.
struct Method {
    enum Filtering { kUnfiltered, kAbove, kAdaptive } filtering;
    int zlibLevel;
    int strategy;
    bool alsoRunLength;  // deflate each block run-length too and keep the smaller
};

// Photographs carry sensor noise, which leaves LZ77 few matches worth finding: run-length
// deflate is the fastest there and about the smallest. Levels 3 to 9 search for matches as
// well, for drawings and flat areas, and keep the smaller result, so they never lose to 2.
constexpr int kDefaultLevel = 2;

inline Method MethodOf(int level) {
    if (level == 0) return {Method::kUnfiltered, 0, Z_DEFAULT_STRATEGY, false};
    if (level == 1) return {Method::kAbove, 1, Z_RLE, false};
    if (level == 2) return {Method::kAdaptive, 1, Z_RLE, false};
    return {Method::kAdaptive, level, Z_FILTERED, true};
}

constexpr std::size_t kWindow = 32768;  // deflate's history, primed from the block before
constexpr std::size_t kBlockBytes = 256 * 1024;
constexpr std::size_t kMaxBlockBytes = 64 * 1024 * 1024;  // well inside zlib's 32-bit counts

// What every block shares, fixed before any thread starts.
struct Layout {
    std::size_t rowBytes = 0;  // unfiltered
    std::size_t bpp = 0;       // bytes per pixel, the filters' left distance
    Method method{};
    int forcedFilter = -1;
    std::vector<std::uint8_t> zeros;  // the row above the first
    std::size_t FilteredRowBytes() const { return rowBytes + 1; }
};

// A block of rows and what becomes of it. Its raw rows come after the context: the rows just
// above it, from which the filtered bytes before the block, its dictionary, are made again.
struct Block {
    std::uint64_t index = 0;
    bool last = false;
    bool contextFromTop = false;  // the context starts at the image's first row
    std::size_t contextRows = 0;
    std::size_t rows = 0;
    std::vector<std::uint8_t> raw;
    // Filled by the deflater:
    std::vector<std::uint8_t> filtered;
    // Buffers keep their size from block to block, so that they are not cleared each time;
    // the sizes say how much of them is used.
    std::vector<std::uint8_t> deflated;
    std::vector<std::uint8_t> other;  // a second attempt
    std::size_t deflatedSize = 0;
    std::size_t otherSize = 0;
    std::uint32_t adler = 1;  // of the block's own filtered bytes
    std::string error;
    bool done = false;  // under the writer's lock once the block is queued
};

// One per thread: its deflate streams and scratch rows.
class Deflater {
public:
    explicit Deflater(const Layout& layout) : layout_(layout) {}
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Filters and deflates the block; sets block.error if it cannot.
    void Run(Block& block);

private:
    void RunOrThrow(Block& block);
    // libpng's heuristic: the filter whose bytes have the least sum of magnitudes, the first
    // of those on a tie.
    void FilterAdaptive(const std::uint8_t* row, const std::uint8_t* above, std::uint8_t* out);

    const Layout& layout_;
    z_stream main_{};
    z_stream runLength_{};
    bool mainReady_ = false;
    bool runLengthReady_ = false;
    std::vector<std::uint8_t> scratch_;
};

// The zlib header: deflate with a 32 KiB window, no preset dictionary, the level's class, and
// the check bits that make the pair a multiple of 31.
void ZlibHeader(int level, std::uint8_t (&out)[2]);

}  // namespace Tessarine::ImageIo::Png
