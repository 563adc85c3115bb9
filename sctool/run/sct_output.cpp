/*
 * Gathers a saver's output in one buffer and passes it to a file descriptor strictly in order, so
 * the descriptor is never repositioned. Open allocates the buffer, Seek only moves a number, and
 * Write fills the header copy or appends behind it. The header joins the buffer ahead of the first
 * data write, or in Close if there was none. The first failed write is kept in error_ and ends all
 * further output.
 */
#include "sctool/run/sct_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace Sctool {
namespace {

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
constexpr std::int64_t kHeaderSize = Tessarine::Kernel::Codecs::Sct::kHeaderSize;
// Large enough that lines of any usual width go out in few, big writes.
constexpr std::size_t kBufferSize = 1 << 20;

}  // namespace

// The flag is held by reference, so it must outlive the stream.
SctOutputStream::SctOutputStream(int fd, const bool& stop) : fd_(fd), stop_(stop) {}

Host::StreamHandle SctOutputStream::Open(const char16_t*, std::int32_t, std::int32_t,
                                         std::int32_t) {
    // Close leaves opened_ set, so the stream cannot be reopened, whereas a failed allocation
    // leaves it clear.
    if (opened_) return nullptr;
    buffer_.reset(new (std::nothrow) std::uint8_t[kBufferSize]);
    if (buffer_ == nullptr) return nullptr;
    opened_ = open_ = true;
    return this;
}

std::uint32_t SctOutputStream::Read(StreamHandle, void*, std::int32_t) { return 0; }

std::uint32_t SctOutputStream::Write(StreamHandle hStream, const void* pSource,
                                     std::int32_t nCount) {
    if (hStream != this || !open_ || stop_ || error_ != 0 || nCount <= 0 || pSource == nullptr)
        return 0;
    const auto* source = static_cast<const std::uint8_t*>(pSource);
    std::size_t count = static_cast<std::size_t>(nCount);
    std::size_t stored = 0;
    if (position_ < kHeaderSize) {
        // The header is already queued behind this point, so a change could no longer reach the
        // output.
        if (headerWritten_) return 0;
        // A write may straddle the boundary: with a 2048-byte header, 16 bytes at 2040 put 8 here
        // and 8 in the data area.
        const auto take =
            std::min<std::size_t>(count, static_cast<std::size_t>(kHeaderSize - position_));
        std::memcpy(header_ + position_, source, take);
        position_ += static_cast<std::int64_t>(take);
        stored = take;
        if (stored == count) return static_cast<std::uint32_t>(stored);
    }
    if (position_ != end_) return static_cast<std::uint32_t>(stored);
    if (!headerWritten_) {
        if (!Put(header_, sizeof header_)) return static_cast<std::uint32_t>(stored);
        headerWritten_ = true;
    }
    if (!Put(source + stored, count - stored)) return static_cast<std::uint32_t>(stored);
    position_ += static_cast<std::int64_t>(count - stored);
    end_ = position_;
    return static_cast<std::uint32_t>(count);
}

std::int64_t SctOutputStream::Seek(StreamHandle hStream, std::int64_t nOffset,
                                   std::int32_t nOrigin) {
    if (hStream != this || !open_) return -1;
    std::int64_t base = 0;
    switch (nOrigin) {
    case Host::SeekOrigin::Begin: base = 0; break;
    case Host::SeekOrigin::Current: base = position_; break;
    // After a seek past the data, the end is that position, not end_.
    case Host::SeekOrigin::End: base = std::max(end_, position_); break;
    default: return -1;
    }
    std::int64_t position = 0;
    // A refused seek leaves position_ as it was.
    if (__builtin_add_overflow(base, nOffset, &position) || position < 0) return -1;
    position_ = position;
    return position_;
}

void SctOutputStream::Close(StreamHandle hStream) {
    if (hStream != this || !open_) return;
    open_ = false;
    if (stop_ || error_ != 0) return;
    // A save without data still gets its header.
    if (!headerWritten_ && Put(header_, sizeof header_)) headerWritten_ = true;
    Flush();
}

bool SctOutputStream::Put(const std::uint8_t* bytes, std::size_t count) {
    // A line as large as the buffer goes out as it is.
    if (count >= kBufferSize) return Flush() && WriteAll(bytes, count);
    while (count > 0) {
        if (buffered_ == kBufferSize && !Flush()) return false;
        // With 6 bytes free, a count of 10 copies 6, flushes, then copies 4.
        const std::size_t take = std::min(count, kBufferSize - buffered_);
        std::memcpy(buffer_.get() + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        count -= take;
    }
    return true;
}

bool SctOutputStream::Flush() {
    if (!WriteAll(buffer_.get(), buffered_)) return false;
    buffered_ = 0;
    return true;
}

bool SctOutputStream::WriteAll(const std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(fd_, bytes + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of 0 sets no errno, and retrying it could loop forever.
            error_ = put < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace Sctool
