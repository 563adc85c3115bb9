// Filtering and deflating one block of rows.
#include "imageio/png/block_deflate.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "imageio/png/filters.h"

namespace Tessarine::ImageIo::Png {
namespace {

// Initialises a stream on first use only; later calls ignore level and strategy, so each stream
// must be asked for with the same ones every time.
bool Ready(z_stream& stream, bool& ready, int level, int strategy) {
    // Raw deflate: the writer adds the zlib header and the Adler-32 of the whole.
    if (!ready) ready = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy) == Z_OK;
    return ready;
}

// A block that is not the last ends on a byte boundary without the final bit (a sync
// flush), so the next block's deflate output can follow it.
bool Deflate(z_stream& stream, std::span<const std::uint8_t> dictionary,
             std::span<const std::uint8_t> input, bool last, std::vector<std::uint8_t>& out,
             std::size_t& size) {
    // The reset keeps the stream's memory and parameters but forgets its history, so the
    // dictionary has to be set after it, for each block.
    if (deflateReset(&stream) != Z_OK) return false;
    if (!dictionary.empty() && deflateSetDictionary(&stream, dictionary.data(),
                                                    static_cast<uInt>(dictionary.size())) != Z_OK)
        return false;
    // The bound is only a starting size, with a little room for the marker a sync flush appends;
    // the loop below grows the buffer if it falls short.
    const std::size_t bound = deflateBound(&stream, input.size()) + 16;
    if (out.size() < bound) out.resize(bound);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const int status = deflate(&stream, flush);
        if (status == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that no progress was possible, as when the call before filled the
        // buffer exactly and left nothing pending.
        if (status != Z_OK && status != Z_BUF_ERROR) return false;
        // Room left over means the flush is done; at the end it would mean no progress.
        if (stream.avail_out != 0) {
            if (last) return false;
            break;
        }
        const std::size_t used = out.size() - stream.avail_out;
        out.resize(out.size() * 2);
        // The resize may have moved the buffer, so the output pointer is worked out again from the
        // bytes already used.
        stream.next_out = out.data() + used;
        stream.avail_out = static_cast<uInt>(out.size() - used);
    }
    size = out.size() - stream.avail_out;
    return true;
}

}  // namespace

Deflater::~Deflater() {
    // Only a stream that was initialised may be ended; a block may never have needed one or both.
    if (mainReady_) deflateEnd(&main_);
    if (runLengthReady_) deflateEnd(&runLength_);
}

void Deflater::Run(Block& block) {
    try {
        RunOrThrow(block);
    } catch (const std::bad_alloc&) {
        block.error = "out of memory for deflating a block of rows";
    }
}

void Deflater::RunOrThrow(Block& block) {
    const Method& method = layout_.method;
    const std::size_t rowBytes = layout_.rowBytes;
    const std::size_t stride = layout_.FilteredRowBytes();
    // A context that starts below the image's top has no row above its first one, so that row
    // serves only as the row above the next and is not filtered. With 3 context rows and 10 of the
    // block's own, first is 1, context 2 and total 13: 12 rows are filtered, 2 of them for the
    // dictionary. Such a block needs at least one context row, or the subtraction wraps.
    const std::size_t first = block.contextFromTop ? 0 : 1;
    const std::size_t context = block.contextRows - first;
    const std::size_t total = block.contextRows + block.rows;
    block.filtered.resize((total - first) * stride);
    // One row for each filter but None, whose output is the raw row itself.
    if (method.filtering == Method::kAdaptive) scratch_.resize(4 * rowBytes);
    for (std::size_t r = first; r < total; ++r) {
        const std::uint8_t* row = block.raw.data() + r * rowBytes;
        // Row 0 gets here only when the context starts at the image's top, where the format takes
        // the row above as zeros.
        const std::uint8_t* above = r == 0 ? layout_.zeros.data() : row - rowBytes;
        std::uint8_t* out = block.filtered.data() + (r - first) * stride;
        switch (method.filtering) {
        case Method::kUnfiltered:
            out[0] = kNone;
            std::memcpy(out + 1, row, rowBytes);
            break;
        case Method::kAbove:
            out[0] = kUp;
            FilterUp(row, above, rowBytes, out + 1);
            break;
        case Method::kAdaptive: FilterAdaptive(row, above, out); break;
        }
    }
    const std::span<const std::uint8_t> before(block.filtered.data(), context * stride);
    const std::span<const std::uint8_t> own(block.filtered.data() + context * stride,
                                            block.rows * stride);
    // At most the last 32 KiB, as deflate can reach no further back. The inflater will already
    // hold these bytes when it comes to this block, so they must equal what the block before
    // filtered.
    const auto dictionary = before.last(std::min(before.size(), kWindow));
    // Starts from 1, Adler-32's initial value, and leaves out the context, which belongs to the
    // checksums of earlier blocks.
    block.adler = static_cast<std::uint32_t>(adler32_z(1, own.data(), own.size()));

    if (!Ready(main_, mainReady_, method.zlibLevel, method.strategy) ||
        !Deflate(main_, dictionary, own, block.last, block.deflated, block.deflatedSize)) {
        block.error = "deflate failed";
        return;
    }
    if (method.alsoRunLength) {
        if (!Ready(runLength_, runLengthReady_, 1, Z_RLE) ||
            !Deflate(runLength_, dictionary, own, block.last, block.other, block.otherSize)) {
            block.error = "deflate failed";
            return;
        }
        // Both results inflate to the same bytes and end the same way, so either can take the
        // block's place. Swapping keeps both allocations for the next block; a tie keeps the
        // first.
        if (block.otherSize < block.deflatedSize) {
            block.deflated.swap(block.other);
            std::swap(block.deflatedSize, block.otherSize);
        }
    }
}

// libpng's heuristic: the filter whose bytes have the least sum of magnitudes, the first
// of those on a tie.
void Deflater::FilterAdaptive(const std::uint8_t* row, const std::uint8_t* above,
                              std::uint8_t* out) {
    const std::size_t n = layout_.rowBytes;
    Filtered f{
        {scratch_.data(), scratch_.data() + n, scratch_.data() + 2 * n, scratch_.data() + 3 * n}};
    FilterEvery(row, above, n, layout_.bpp, f);
    int kind = layout_.forcedFilter;
    // A negative forcedFilter means choose by the sums; otherwise it is the filter type itself.
    // The strict comparison lets the lower type win a tie.
    if (kind < 0) {
        kind = kNone;
        for (int k = kSub; k <= kPaeth; ++k)
            if (f.sums[k] < f.sums[kind]) kind = k;
    }
    out[0] = static_cast<std::uint8_t>(kind);
    // f.rows has no entry for None, so filter type k is found at k - 1.
    std::memcpy(out + 1, kind == kNone ? row : f.rows[kind - 1], n);
}

void ZlibHeader(int level, std::uint8_t (&out)[2]) {
    // The class only tells a reader roughly how hard the data was compressed; inflating does not
    // depend on it.
    const int levelClass = level <= 1 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const int pair = 0x78 << 8 | levelClass << 6;
    out[0] = 0x78;
    // Level 2 has class 1, so the pair is 0x7840, or 30784, which leaves 1 over 31; adding 30
    // gives the bytes 0x78 0x5E. The outer remainder turns an addition of 31 into 0 when the pair
    // already divides.
    out[1] = static_cast<std::uint8_t>((pair & 0xFF) + (31 - pair % 31) % 31);
}

}  // namespace Tessarine::ImageIo::Png
