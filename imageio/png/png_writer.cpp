// The PNG writer: blocks of rows are filtered and deflated on worker threads and joined into
// one stream, written with the chunks around it.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "imageio/png/block_deflate.h"
#include "imageio/png/filters.h"
#include "imageio/png/png_io.h"

namespace Tessarine::ImageIo {
namespace {

using namespace Png;

// Encodes rows of samples as a PNG file, compressing blocks of rows in parallel. Start checks the
// request, writes the chunks before the pixels and starts the workers; WriteRow fills current_,
// and Submit queues it when full, or deflates it at once if there are no threads. Blocks may
// finish in any order, but Drain writes them from the front of pending_, so the IDAT chunks form
// one zlib stream. WriteRow must be called once for each row, then Finish. The first error is
// kept, stops the workers and makes later WriteRow and Finish calls fail.
constexpr int kMaxDefaultThreads = 8;

// High byte first, as PNG and the zlib trailer want it: 0x01020304 becomes 1, 2, 3, 4.
void PutUint32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// pHYs counts pixels per metre, at most 2^31 - 1: dpi * 10000 / 254, rounded, in integers
// wide enough for any dpi. None for a resolution it cannot hold.
std::optional<std::uint32_t> PixelsPerMetre(std::int32_t perInch) {
    if (perInch <= 0) return std::nullopt;
    // Adding 127, half the divisor, rounds to nearest: 300 dpi gives 3000127 / 254 = 11811.
    const std::int64_t perMetre = (std::int64_t{perInch} * 10000 + 127) / 254;
    if (perMetre > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(perMetre);
}

// An exact resolution to the nearest pixel per metre.
std::optional<std::uint32_t> PixelsPerMetre(double perInch, std::int32_t fallback) {
    // Written as a negation so that NaN, like zero or less, falls back to the whole-number
    // resolution.
    if (!(perInch > 0.0)) return PixelsPerMetre(fallback);
    const double perMetre = std::round(perInch * 10000.0 / 254.0);
    // Refuses infinity, and resolutions so low that they round to 0 pixels per metre.
    if (!(perMetre >= 1.0 && perMetre <= std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::uint32_t>(perMetre);
}

// tEXt holds Latin-1 without NUL. The title's bytes go in as they are, NULs dropped, cut at
// 32 KiB: far beyond any title, and inside what every libpng reads (chunks up to 8 MB by
// default, and 64 KiB in builds limited to such allocations).
constexpr std::size_t kMaxTitleBytes = 32 * 1024;

std::string TitleText(const std::string& title) {
    std::string text;
    for (const char c : title) {
        if (text.size() == kMaxTitleBytes) break;
        if (c != '\0') text.push_back(c);
    }
    return text;
}

class PngWriter final : public ImageWriter {
public:
    PngWriter(std::FILE* file, const PngWriterTuning& tuning) : file_(file), tuning_(tuning) {}
    // The workers use this object's members, so they must be joined before those are destroyed.
    ~PngWriter() override { StopWorkers(); }

    bool Start(const ImageShape& shape, const WriteOptions& options) override {
        if (started_) return Fail("the PNG writer was already started");
        if (shape.channels < 1 || shape.channels > 4 || (options.bits != 8 && options.bits != 16))
            return Fail("PNG cannot hold " + std::to_string(shape.channels) + " channels of " +
                        std::to_string(options.bits) + " bits");
        if (shape.cmyk) return Fail("PNG cannot hold CMYK");
        // libpng's own limit, so that what is written can be read by it.
        if (shape.width == 0 || shape.height == 0 || shape.width > PNG_USER_WIDTH_MAX ||
            shape.height > PNG_USER_HEIGHT_MAX)
            return Fail("PNG cannot hold an image of " + std::to_string(shape.width) + " x " +
                        std::to_string(shape.height) + " pixels (1 to " +
                        std::to_string(PNG_USER_WIDTH_MAX) + " a side)");
        const int level = options.pngLevel == -1 ? kDefaultLevel : options.pngLevel;
        if (level < 0 || level > 9)
            return Fail("PNG level " + std::to_string(options.pngLevel) + " is not 0 to 9");
        if (tuning_.filter < -1 || tuning_.filter > kPaeth)
            return Fail("PNG filter type " + std::to_string(tuning_.filter) + " is not 0 to 4");
        started_ = true;
        height_ = shape.height;
        const std::size_t bytesPerSample = static_cast<std::size_t>(options.bits / 8);
        layout_.bpp = static_cast<std::size_t>(shape.channels) * bytesPerSample;
        layout_.rowBytes = shape.width * layout_.bpp;
        layout_.method = MethodOf(level);
        // A forced filter replaces the filtering that the level would choose; the level's
        // compression settings stay.
        if (tuning_.filter >= 0) {
            layout_.method.filtering = Method::kAdaptive;
            layout_.forcedFilter = tuning_.filter;
        }
        const std::size_t stride = layout_.FilteredRowBytes();
        // Rounds up to whole rows: for a target of 262144 bytes and a stride of 3001, 265144 /
        // 3001 gives 88 rows. The clamp below keeps at least one row, even when a single row
        // exceeds the largest block.
        const std::size_t blockRows =
            tuning_.blockRows != 0 ? tuning_.blockRows : (kBlockBytes + stride - 1) / stride;
        blockRows_ = std::clamp<std::size_t>(blockRows, 1,
                                             std::max<std::size_t>(1, kMaxBlockBytes / stride));
        // The rows whose filtered bytes fill the window, and the one above them.
        maxContextRows_ = (kWindow + stride - 1) / stride + 1;
        try {
            layout_.zeros.assign(layout_.rowBytes, 0);
            // Needs blockRows_ and maxContextRows_, which set the size of its buffer.
            current_ = NewBlock(0);
        } catch (const std::bad_alloc&) {
            return Fail("out of memory for the PNG writer's rows");
        }
        if (!WriteHeader(shape, options)) return false;

        // Rounded up: 1000 rows in blocks of 88 make 12 blocks, the last one short. More workers
        // than blocks would have nothing to do.
        const std::uint64_t blocks = (height_ + blockRows_ - 1) / blockRows_;
        // The tuning's thread count comes before the caller's option. The cap of 8 applies only to
        // the default, and hardware_concurrency may return 0, hence the max with 1.
        int wanted = tuning_.threads > 0 ? tuning_.threads : options.threads;
        if (wanted <= 0)
            wanted = std::min<int>(kMaxDefaultThreads,
                                   std::max(1u, std::thread::hardware_concurrency()));
        const auto workers = std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), blocks);
        // One block, or one thread, is deflated on the caller's thread: no thread is worth it.
        if (workers > 1) StartWorkers(static_cast<int>(workers));
        // Also reached when the system granted no thread at all. From here on an empty threads_
        // means that blocks are deflated by the caller.
        if (threads_.empty()) inline_.emplace(layout_);
        return true;
    }

    bool WriteRow(const std::uint8_t* samples) override {
        if (!Usable()) return false;
        if (rowsWritten_ == height_)
            return Fail("a row beyond the image's " + std::to_string(height_));
        Block& block = *current_;
        // `raw` holds the context rows first and the block's own rows behind them: with 12 context
        // rows, the third row of a block goes to row 14. The samples are copied, so the caller may
        // reuse its buffer.
        std::memcpy(block.raw.data() + (block.contextRows + block.rows) * layout_.rowBytes, samples,
                    layout_.rowBytes);
        ++block.rows;
        ++rowsWritten_;
        // The second test submits a short last block. After it current_ is null, and the row count
        // check above keeps it from being used.
        if (block.rows == blockRows_ || rowsWritten_ == height_) return Submit();
        return true;
    }

    bool Finish() override {
        if (!Usable()) return false;
        if (rowsWritten_ != height_)
            return Fail("the image ended after " + std::to_string(rowsWritten_) + " of " +
                        std::to_string(height_) + " rows");
        // Every block must be in the file before IEND, so this waits for all of them and only then
        // ends the workers.
        if (!Drain(true)) return false;
        StopWorkers();
        if (!WriteChunk("IEND", {})) return false;
        // Buffered bytes may fail to reach the disk only now, so success is not reported before
        // the flush.
        if (std::fflush(file_) != 0) return WriteFailed();
        finished_ = true;
        return true;
    }

private:
    bool Usable() {
        if (!error_.empty()) return false;
        if (!started_ || finished_)
            return Fail(started_ ? "the PNG was already finished" : "the PNG was not started");
        return true;
    }

    // Keeps the first message, since later failures tend to follow from it. StopWorkers takes
    // mutex_, so this must not be called with the mutex held.
    bool Fail(std::string what) {
        if (error_.empty()) error_ = "PNG: " + std::move(what);
        StopWorkers();
        return false;
    }

    bool WriteFailed() {
        // Read first, because building the message and joining threads can change errno. If it was
        // not set, a general I/O error is reported.
        const int code = errno;
        return Fail(std::string("write failed: ") + std::strerror(code != 0 ? code : EIO));
    }

    // Reuses a written block where it can: all have buffers of the same size, as the sizes are
    // fixed in Start. Every field that steers the next run is reset. May throw bad_alloc, which
    // the callers catch.
    std::unique_ptr<Block> NewBlock(std::uint64_t index) {
        std::unique_ptr<Block> block;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        } else {
            block = std::make_unique<Block>();
            block->raw.resize((maxContextRows_ + blockRows_) * layout_.rowBytes);
        }
        block->index = index;
        block->last = false;
        block->contextFromTop = true;  // until the context is carried over
        block->contextRows = 0;
        block->rows = 0;
        block->error.clear();
        block->done = false;
        return block;
    }

    // The next block starts with the rows above it, as many as its context takes.
    void CarryContext(const Block& from, Block& to) {
        const std::size_t available = from.contextRows + from.rows;
        to.contextRows = std::min(maxContextRows_, available);
        to.contextFromTop = from.contextFromTop && to.contextRows == available;
        const std::size_t skip = available - to.contextRows;
        std::memcpy(to.raw.data(), from.raw.data() + skip * layout_.rowBytes,
                    to.contextRows * layout_.rowBytes);
    }

    bool Submit() {
        std::unique_ptr<Block> block = std::move(current_);
        block->last = rowsWritten_ == height_;
        if (!block->last) {
            try {
                current_ = NewBlock(block->index + 1);
            } catch (const std::bad_alloc&) {
                return Fail("out of memory for a block of rows");
            }
            // Copied before the block is handed over, while it is still this function's own.
            CarryContext(*block, *current_);
        }
        if (threads_.empty()) {
            inline_->Run(*block);
            return WriteBlock(std::move(block));
        }
        {
            // pending_ owns the block and queue_ only points to it. Only the caller's thread adds
            // blocks, so pending_ keeps the order of the image.
            const std::lock_guard lock(mutex_);
            queue_.push_back(block.get());
            pending_.push_back(std::move(block));
        }
        work_.notify_one();
        return Drain(false);
    }

    // Writes the finished blocks at the front, in order. Waits while more blocks are out than
    // one for each worker and one queued, which bounds the memory; or for all of them.
    bool Drain(bool all) {
        // With 4 workers up to 5 blocks may be out; a sixth makes the caller wait for the front
        // one. A limit of 0 waits for every block.
        const std::size_t limit = all ? 0 : threads_.size() + 1;
        for (;;) {
            std::unique_ptr<Block> block;
            {
                std::unique_lock lock(mutex_);
                if (pending_.empty()) return true;
                if (pending_.size() > limit)
                    done_.wait(lock, [&] { return pending_.front()->done; });
                else if (!pending_.front()->done)
                    return true;
                block = std::move(pending_.front());
                pending_.pop_front();
            }
            // Outside the lock, so workers go on during the write, and because a failure here
            // leads to StopWorkers, which locks the mutex itself.
            if (!WriteBlock(std::move(block))) return false;
        }
    }

    bool WriteBlock(std::unique_ptr<Block> block) {
        if (!block->error.empty()) return Fail(block->error);
        // The checksum covers the filtered bytes, not the compressed ones, and combining two needs
        // the length of the second. That also makes the order of blocks matter.
        const std::size_t length = block->rows * layout_.FilteredRowBytes();
        adler_ = block->index == 0 ? block->adler
                                   : static_cast<std::uint32_t>(adler32_combine(
                                         adler_, block->adler, static_cast<z_off_t>(length)));
        std::uint8_t header[2];
        ZlibHeader(layout_.method.zlibLevel, header);
        std::uint8_t trailer[4];
        PutUint32(trailer, adler_);
        // One zlib stream spans all the IDAT chunks: the first block brings the 2-byte header, the
        // last the 4-byte checksum, and those between only their deflated bytes. An image of one
        // block has all three in one chunk.
        const bool ok = WriteChunk(
            "IDAT", {std::span<const std::uint8_t>(header, block->index == 0 ? 2 : 0),
                     std::span<const std::uint8_t>(block->deflated.data(), block->deflatedSize),
                     std::span<const std::uint8_t>(trailer, block->last ? 4 : 0)});
        // Keeps at most one block more than there are threads. The block is moved only after the
        // write, which reads from its buffer.
        if (spare_.size() <= threads_.size()) spare_.push_back(std::move(block));
        return ok;
    }

    // Writes the signature and the chunks that must come before the pixels, IHDR first.
    bool WriteHeader(const ImageShape& shape, const WriteOptions& options) {
        static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        static constexpr std::uint8_t kColorTypes[] = {
            PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
            PNG_COLOR_TYPE_RGB_ALPHA};
        if (std::fwrite(kSignature, 1, sizeof kSignature, file_) != sizeof kSignature)
            return WriteFailed();
        std::uint8_t header[13] = {};
        PutUint32(header, shape.width);
        PutUint32(header + 4, shape.height);
        header[8] = static_cast<std::uint8_t>(options.bits);
        // Indexed by channels less one: 3 channels pick entry 2, RGB. Start has already limited
        // the count to 1 to 4.
        header[9] = kColorTypes[shape.channels - 1];
        // Compression, filter method and interlace are all 0: deflate, adaptive, none.
        if (!WriteChunk("IHDR", {header})) return false;
        if (options.srgb) {
            static constexpr std::uint8_t kPerceptual[] = {0};
            if (!WriteChunk("sRGB", {kPerceptual})) return false;
        }

        const auto x = PixelsPerMetre(options.xDpi, options.xResolution);
        const auto y = PixelsPerMetre(options.yDpi, options.yResolution);
        // pHYs needs both axes, so if either cannot be expressed the chunk is left out.
        if (x && y) {
            std::uint8_t physical[9];
            PutUint32(physical, *x);
            PutUint32(physical + 4, *y);
            physical[8] = PNG_RESOLUTION_METER;
            if (!WriteChunk("pHYs", {physical})) return false;
        }
        const std::string title = TitleText(options.title);
        if (!title.empty()) {
            // The 0 at the end is the separator that tEXt requires between keyword and text.
            static constexpr std::uint8_t kKeyword[] = {'T', 'i', 't', 'l', 'e', 0};
            const std::span<const std::uint8_t> text(
                reinterpret_cast<const std::uint8_t*>(title.data()), title.size());
            if (!WriteChunk("tEXt", {kKeyword, text})) return false;
        }
        return true;
    }

    // Takes the data in pieces, so a block need not be copied to join it to its header and
    // trailer: pieces of 2, 5000 and 0 bytes make one chunk of 5002. The array type admits only
    // four-letter names.
    bool WriteChunk(const char (&type)[5],
                    std::initializer_list<std::span<const std::uint8_t>> parts) {
        std::size_t length = 0;
        for (const auto& part : parts) length += part.size();
        std::uint8_t head[8];
        PutUint32(head, static_cast<std::uint32_t>(length));
        std::memcpy(head + 4, type, 4);
        // The checksum covers the type and the data but not the length, so it starts at the fifth
        // byte.
        uLong crc = crc32_z(0, head + 4, 4);
        bool ok = std::fwrite(head, 1, 8, file_) == 8;
        for (const auto& part : parts) {
            if (part.empty()) continue;
            crc = crc32_z(crc, part.data(), part.size());
            // After a failed write `ok` stops all further ones, and WriteFailed reports it below.
            ok = ok && std::fwrite(part.data(), 1, part.size(), file_) == part.size();
        }
        std::uint8_t tail[4];
        PutUint32(tail, static_cast<std::uint32_t>(crc));
        ok = ok && std::fwrite(tail, 1, 4, file_) == 4;
        return ok ? true : WriteFailed();
    }

    void StartWorkers(int count) {
        for (int i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                break;  // as many as the system gives
            }
        }
    }

    // A worker finishes the block it holds, but blocks still queued are dropped, so Finish drains
    // first. Calling it again does nothing. stopping_ stays set, so workers cannot be started
    // anew.
    void StopWorkers() {
        if (threads_.empty()) return;
        {
            const std::lock_guard lock(mutex_);
            // Set under the mutex, so that a worker just about to wait cannot miss the wake-up.
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        queue_.clear();
    }

    void Work() {
        // Each worker has a Deflater of its own and uses it for block after block.
        Deflater deflater(layout_);
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Block* block = queue_.front();
            queue_.pop_front();
            // Released while deflating, or the blocks would be worked on one at a time.
            lock.unlock();
            deflater.Run(*block);
            lock.lock();
            // Set under the mutex that Drain reads it under. From then on the block belongs to the
            // caller, who may write and reuse it, so the worker must not touch it again.
            block->done = true;
            done_.notify_one();
        }
    }

    std::FILE* file_;
    PngWriterTuning tuning_;
    bool started_ = false;
    bool finished_ = false;
    Layout layout_;
    std::uint32_t height_ = 0;
    std::size_t blockRows_ = 0;
    std::size_t maxContextRows_ = 0;
    std::uint32_t rowsWritten_ = 0;
    // Adler-32 of the filtered bytes written so far; 1 is its value for no bytes.
    std::uint32_t adler_ = 1;
    std::unique_ptr<Block> current_;
    std::vector<std::unique_ptr<Block>> spare_;
    std::optional<Deflater> inline_;
    // Shared with the workers:
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Block*> queue_;                    // not yet taken by a worker
    std::deque<std::unique_ptr<Block>> pending_;  // submitted and not yet written, in order
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

// Nothing is written until Start. The file is flushed by Finish but not closed here.
std::unique_ptr<ImageWriter> MakePngWriter(std::FILE* file, const PngWriterTuning& tuning) {
    return std::make_unique<PngWriter>(file, tuning);
}

}  // namespace Tessarine::ImageIo
