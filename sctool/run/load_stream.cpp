/*
 * Presents one base stream to the codec as if it were exactly length_ bytes long. Seek only moves
 * position_; the base stream is moved by Read, when file bytes are needed. Calls with any handle
 * but the open one are refused.
 */
#include "sctool/run/load_stream.h"

#include <algorithm>
#include <cstring>

namespace Sctool {

namespace Host = Tessarine::Kernel::Codecs::Interfaces;

LoadStream::StreamHandle LoadStream::Open(const char16_t* pszFile, std::int32_t nMode,
                                          std::int32_t nAccess, std::int32_t nSharing) {
    if (stream_ != nullptr) return nullptr;
    stream_ = base_.Open(pszFile, nMode, nAccess, nSharing);
    position_ = 0;
    // Matches no real position, so the first read of file bytes seeks the base.
    basePosition_ = -1;
    return stream_;
}

std::uint32_t LoadStream::Read(StreamHandle hStream, void* pDestination, std::int32_t nCount) {
    if (hStream == nullptr || hStream != stream_ || pDestination == nullptr || nCount <= 0)
        return 0;
    if (position_ >= length_) return 0;
    // The count is cut to what remains before position_ is added, so the sum cannot pass length_.
    // With 100 bytes in the file, a length of 120 and position 90, a read of 50 ends at 120: 10
    // bytes from the file, then 20 zeros.
    const std::int64_t end = std::min<std::int64_t>(length_ - position_, nCount) + position_;
    auto* out = static_cast<std::uint8_t*>(pDestination);
    const std::int64_t fileEnd = std::min(end, fileLength_);
    std::int64_t delivered = 0;
    if (position_ < fileEnd) {
        if (basePosition_ != position_) base_.Seek(stream_, position_, Host::SeekOrigin::Begin);
        const auto asked = static_cast<std::int32_t>(fileEnd - position_);
        const std::uint32_t got = base_.Read(stream_, out, asked);
        basePosition_ = position_ + got;
        delivered = got;
        if (static_cast<std::int32_t>(got) < asked) {
            // Only the first shortfall is kept, and neither Open nor Close resets it, so it can be
            // asked for after the load.
            if (firstShortfall_ < 0) firstShortfall_ = position_ + got;
            position_ += got;
            return got;  // what the file gave: the codec fills the rest as it would
        }
    }
    // Past the file's end, inside the length of the reading: the zeros of missing lines.
    const std::int64_t zeroFrom = std::max(position_, fileLength_);
    if (zeroFrom < end) {
        std::memset(out + delivered, 0, static_cast<std::size_t>(end - zeroFrom));
        delivered += end - zeroFrom;
    }
    position_ += delivered;
    return static_cast<std::uint32_t>(delivered);
}

std::int64_t LoadStream::Seek(StreamHandle hStream, std::int64_t nOffset, std::int32_t nOrigin) {
    if (hStream == nullptr || hStream != stream_) return -1;
    std::int64_t base = 0;
    if (nOrigin == Host::SeekOrigin::Current)
        base = position_;
    else if (nOrigin == Host::SeekOrigin::End)
        base = length_;
    else if (nOrigin != Host::SeekOrigin::Begin)
        return -1;
    // A position beyond length_ is accepted, and Read then returns 0; overflow or a negative
    // result leaves the old position.
    std::int64_t position = 0;
    if (__builtin_add_overflow(base, nOffset, &position) || position < 0) return -1;
    position_ = position;
    return position_;
}

void LoadStream::Close(StreamHandle hStream) {
    if (hStream == nullptr || hStream != stream_) return;
    base_.Close(stream_);
    stream_ = nullptr;
}

}  // namespace Sctool
