// Memory streams: a stream is a position over a named file's bytes or over a host's view.
#include "platform/kernel/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/text/utf.h"

namespace Tessarine::Platform {

using Kernel::Codecs::Interfaces::StreamHandle;

// Keeps named files and the streams over them in memory. A handle is the address of a
// heap-allocated Stream, which streams_ holds until Close or the destructor deletes it. Open
// points a stream at an entry of files_, so streams on one name share its bytes but keep their own
// positions; OpenView makes a stream with no entry, which can only be read. Read, Write and Seek
// look the handle up through Find, which tries recent_ first, and a handle that is not in streams_
// gets the call's failure value.
struct MemoryRedirects::Stream {
    Entry* entry = nullptr;               // a named file; map nodes do not move
    std::span<const std::uint8_t> bytes;  // a host's view, when entry is null
    // Not below 0, since Seek refuses such a result, but it may lie past the end of the contents.
    std::int64_t position = 0;
    bool writable = false;

    // Worked out anew on each call, because a write may reallocate the owned bytes or turn a view
    // into owned bytes; do not keep the span across a write.
    std::span<const std::uint8_t> Contents() const {
        if (entry == nullptr) return bytes;
        if (entry->isView) return entry->view;
        return {entry->owned.data(), entry->owned.size()};
    }
};

namespace {

namespace OpenMode = Kernel::Codecs::Interfaces::OpenMode;
namespace OpenAccess = Kernel::Codecs::Interfaces::OpenAccess;
namespace SeekOrigin = Kernel::Codecs::Interfaces::SeekOrigin;

}  // namespace

MemoryRedirects::~MemoryRedirects() {
    for (Stream* stream : streams_) delete stream;
}

void MemoryRedirects::SetFile(std::u16string_view name, std::vector<std::uint8_t> bytes) {
    // An existing entry is changed in place, so streams already open on the name go on with the
    // new bytes at their old positions.
    Entry& entry = files_[std::u16string(name)];
    entry.owned = std::move(bytes);
    entry.view = {};
    entry.isView = false;
}

void MemoryRedirects::SetFileView(std::u16string_view name, std::span<const std::uint8_t> bytes) {
    Entry& entry = files_[std::u16string(name)];
    entry.owned = {};
    entry.view = bytes;
    entry.isView = true;
}

const std::vector<std::uint8_t>* MemoryRedirects::File(std::u16string_view name) const {
    const auto found = files_.find(name);
    if (found == files_.end() || found->second.isView) return nullptr;
    // Points into the map node, so later writes to the file show through it.
    return &found->second.owned;
}

std::span<const std::uint8_t> MemoryRedirects::FileBytes(std::u16string_view name) const {
    const auto found = files_.find(name);
    if (found == files_.end()) return {};
    const Entry& entry = found->second;
    if (entry.isView) return entry.view;
    return {entry.owned.data(), entry.owned.size()};
}

bool MemoryRedirects::HasFile(std::u16string_view name) const {
    return files_.find(name) != files_.end();
}

StreamHandle MemoryRedirects::OpenView(std::span<const std::uint8_t> bytes) {
    try {
        auto stream = std::make_unique<Stream>();
        stream->bytes = bytes;
        // The unique_ptr still owns the stream here, so a push_back that throws frees it and
        // leaves streams_ as it was.
        streams_.push_back(stream.get());
        recent_ = stream.get();
        return stream.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

StreamHandle MemoryRedirects::Open(const char16_t* pszFile, std::int32_t nMode,
                                   std::int32_t nAccess, std::int32_t /*nSharing*/) {
    if (pszFile == nullptr) return nullptr;
    if (nAccess != OpenAccess::Read && nAccess != OpenAccess::ReadWrite) return nullptr;
    try {
        const std::u16string_view name = Utf16View(pszFile);
        auto stream = std::make_unique<Stream>();
        stream->writable = nAccess == OpenAccess::ReadWrite;
        streams_.reserve(streams_.size() + 1);  // so that nothing below can fail half done
        if (nMode == OpenMode::OpenExisting) {
            const auto found = files_.find(name);
            if (found == files_.end()) return nullptr;
            stream->entry = &found->second;
        } else if (nMode == OpenMode::CreateOrTruncate) {
            Entry& entry = files_[std::u16string(name)];
            // Truncates whichever access was asked for. clear() keeps the capacity, so a file
            // created again can take the one-byte path in Write at once.
            entry.owned.clear();
            entry.view = {};
            entry.isView = false;
            stream->entry = &entry;
        } else {
            return nullptr;
        }
        streams_.push_back(stream.get());
        recent_ = stream.get();
        return stream.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

MemoryRedirects::Stream* MemoryRedirects::Find(StreamHandle hStream) {
    // streams_ holds no null, so a null handle falls through to the search and comes back as null.
    if (hStream != nullptr && hStream == recent_) return recent_;
    const auto found = std::find(streams_.begin(), streams_.end(), hStream);
    if (found == streams_.end()) return nullptr;
    recent_ = *found;
    return recent_;
}

std::uint32_t MemoryRedirects::Read(StreamHandle hStream, void* pDestination, std::int32_t nCount) {
    Stream* const stream = Find(hStream);
    if (stream == nullptr || nCount <= 0 || pDestination == nullptr) return 0;
    const std::span<const std::uint8_t> bytes = stream->Contents();
    const auto position = static_cast<std::uint64_t>(stream->position);
    // At or past the end nothing is read; this also keeps the subtraction below from wrapping.
    // With 10 bytes, position 7 and nCount 8, 3 bytes are copied and the next read returns 0.
    if (position >= bytes.size()) return 0;
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(nCount), bytes.size() - position);
    std::memcpy(pDestination, bytes.data() + position, count);
    stream->position += static_cast<std::int64_t>(count);
    return static_cast<std::uint32_t>(count);
}

std::uint32_t MemoryRedirects::Write(StreamHandle hStream, const void* pSource,
                                     std::int32_t nCount) {
    // The common case of a save's header in a few instructions: one byte after the file's
    // own bytes, within the capacity it has, on the stream used last. It calls nothing, so
    // it saves no registers; anything else goes on to WriteAnywhere.
    if (nCount == 1 && hStream != nullptr && hStream == recent_ && pSource != nullptr) {
        Stream& stream = *recent_;
        if (stream.writable && stream.entry != nullptr && !stream.entry->isView) {
            std::vector<std::uint8_t>& bytes = stream.entry->owned;
            // With size 5, capacity 8 and position 5 the byte goes in here; once the size reaches
            // 8, WriteAnywhere has to grow the vector.
            if (static_cast<std::uint64_t>(stream.position) == bytes.size() &&
                bytes.size() < bytes.capacity()) {
                // push_back cannot reallocate here; told so, the compiler leaves that path out
                // and with it the registers it would save on every call.
                if (bytes.data() + bytes.size() == bytes.data() + bytes.capacity())
                    __builtin_unreachable();
                bytes.push_back(*static_cast<const std::uint8_t*>(pSource));
                ++stream.position;
                return 1;
            }
        }
    }
    return WriteAnywhere(hStream, pSource, nCount);
}

std::uint32_t MemoryRedirects::WriteAnywhere(StreamHandle hStream, const void* pSource,
                                             std::int32_t nCount) {
    Stream* const found = Find(hStream);
    if (found == nullptr || nCount <= 0 || pSource == nullptr) return 0;
    Stream& stream = *found;
    // A stream from OpenView has no entry to write to, so it is refused here as well.
    if (!stream.writable || stream.entry == nullptr) return 0;
    const auto* const source = static_cast<const std::uint8_t*>(pSource);
    const auto count = static_cast<std::size_t>(nCount);
    Entry& entry = *stream.entry;
    const auto position = static_cast<std::uint64_t>(stream.position);
    try {
        if (entry.isView) {  // first write to a viewed file: it becomes the file's own bytes
            // The copy comes before isView changes: if it throws, the entry is still a view and
            // its contents are unchanged.
            entry.owned.assign(entry.view.begin(), entry.view.end());
            entry.view = {};
            entry.isView = false;
        }
        std::vector<std::uint8_t>& bytes = entry.owned;
        // The position is compared first, so the subtraction cannot wrap.
        if (position > bytes.max_size() || count > bytes.max_size() - position) return 0;
        if (position > bytes.size()) bytes.resize(position);  // the gap reads as zeros
        const std::size_t at = static_cast<std::size_t>(position);
        // Splits the write at the end of the file. With 10 bytes, position 8 and count 5, 2 bytes
        // are overwritten and 3 appended, giving 13; at or past the old end, all are appended.
        const std::size_t overwrite = std::min(count, bytes.size() - at);
        if (overwrite > 0) std::memcpy(bytes.data() + at, source, overwrite);
        bytes.insert(bytes.end(), source + overwrite, source + count);
    } catch (const std::exception&) {
        return 0;
    }
    // Moved only after the whole write succeeded, so a failed write leaves the position where it
    // was.
    stream.position += static_cast<std::int64_t>(count);
    return static_cast<std::uint32_t>(count);
}

std::int64_t MemoryRedirects::Seek(StreamHandle hStream, std::int64_t nOffset,
                                   std::int32_t nOrigin) {
    Stream* const found = Find(hStream);
    if (found == nullptr) return -1;
    Stream& stream = *found;
    std::int64_t base = 0;
    switch (nOrigin) {
    case SeekOrigin::Begin: base = 0; break;
    case SeekOrigin::Current: base = stream.position; break;
    case SeekOrigin::End: base = static_cast<std::int64_t>(stream.Contents().size()); break;
    default: return -1;
    }
    std::int64_t position = 0;
    // From End, -4 on 10 bytes gives 6. A result past the end is accepted: Read then returns 0
    // there and Write fills the gap.
    if (__builtin_add_overflow(base, nOffset, &position) || position < 0) return -1;
    stream.position = position;
    return position;
}

void MemoryRedirects::Close(StreamHandle hStream) {
    const auto found = std::find(streams_.begin(), streams_.end(), hStream);
    if (found == streams_.end()) return;
    // Without this, Find would hand out the deleted stream for the same handle. The file's entry
    // stays in files_, so its bytes can still be fetched after the close.
    if (recent_ == *found) recent_ = nullptr;
    delete *found;
    streams_.erase(found);
}

}  // namespace Tessarine::Platform
