// Buffered POSIX file streams. A stream's buffer holds either bytes read ahead or bytes not yet
// written, never both; a seek writes pending bytes out first.
#include "platform/kernel/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/text/utf.h"

namespace Tessarine::Platform {

using Kernel::Codecs::Interfaces::StreamHandle;

static_assert(sizeof(off_t) == sizeof(std::int64_t), "file offsets must be 64 bits wide");

struct FileRedirects::Stream {
    int fd = -1;
    bool writable = false;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
    std::int64_t position = 0;     // where the next read or write lands
    std::int64_t bufferStart = 0;  // file offset of buffer[0]
    std::size_t bufferLength = 0;  // bytes read ahead, or bytes pending when dirty
    bool dirty = false;            // then position == bufferStart + bufferLength
    bool failed = false;           // a write, flush or close failed: later writes are refused
    std::ptrdiff_t pending = -1;   // index in pending_ of its temporary, if any
};

namespace {

namespace OpenMode = Kernel::Codecs::Interfaces::OpenMode;
namespace OpenAccess = Kernel::Codecs::Interfaces::OpenAccess;
namespace SeekOrigin = Kernel::Codecs::Interfaces::SeekOrigin;

// Reads up to `count` bytes at `offset`; stops early only at the end of the file or on an
// error, which it leaves in `error`.
std::size_t ReadAt(int fd, std::int64_t offset, std::uint8_t* data, std::size_t count, int& error) {
    if (::lseek(fd, offset, SEEK_SET) < 0) {
        error = errno;
        return 0;
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd, data + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Writes `count` bytes at `offset`; returns how many were stored.
std::size_t WriteAt(int fd, std::int64_t offset, const std::uint8_t* data, std::size_t count,
                    int& error) {
    if (::lseek(fd, offset, SEEK_SET) < 0) {
        error = errno;
        return 0;
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(fd, data + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = put < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return done;
}

// A fresh file beside `target`, created as a normal file would be (0666 less the umask).
int CreateTemporary(const std::string& target, int flags, std::string& name) {
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    // Leave room below the usual 255-byte name limit for the suffix.
    const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1, 200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = directory + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
        const int fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

FileRedirects::FileRedirects() : FileRedirects(Options{}) {}

FileRedirects::FileRedirects(Options options) : options_(options) {}

FileRedirects::~FileRedirects() {
    while (!open_.empty()) Close(open_.back());
    Discard();
}

StreamHandle FileRedirects::Open(const char16_t* pszFile, std::int32_t nMode, std::int32_t nAccess,
                                 std::int32_t /*nSharing*/) {
    int flags = 0;
    if (nAccess == OpenAccess::Read) {
        flags = O_RDONLY;
    } else if (nAccess == OpenAccess::ReadWrite) {
        flags = O_RDWR;
    } else {
        lastError_ = EINVAL;
        return nullptr;
    }
    if (nMode != OpenMode::CreateOrTruncate && nMode != OpenMode::OpenExisting) {
        lastError_ = EINVAL;
        return nullptr;
    }
    if (pszFile == nullptr || *pszFile == u'\0') {
        lastError_ = ENOENT;
        return nullptr;
    }
    const bool temporary = nMode == OpenMode::CreateOrTruncate && options_.replaceOnCommit;

    // Every allocation comes before the file is opened, so nothing can fail after it.
    std::unique_ptr<Stream> stream;
    std::string path, temporaryName;
    int fd = -1;
    try {
        path = Utf16ToUtf8(Utf16View(pszFile));
        stream = std::make_unique<Stream>();
        stream->capacity = options_.bufferSize;
        if (stream->capacity > 0) stream->buffer.reset(new std::uint8_t[stream->capacity]);
        open_.reserve(open_.size() + 1);
        if (temporary) {
            pending_.reserve(pending_.size() + 1);
            fd = CreateTemporary(path, flags, temporaryName);
        } else {
            fd = ::open(
                path.c_str(),
                flags | O_CLOEXEC | (nMode == OpenMode::CreateOrTruncate ? O_CREAT | O_TRUNC : 0),
                0666);
        }
    } catch (const std::exception&) {
        lastError_ = ENOMEM;
        return nullptr;
    }
    if (fd < 0) {
        lastError_ = errno;
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        lastError_ = S_ISDIR(status.st_mode) ? EISDIR : errno;
        ::close(fd);
        return nullptr;
    }

    stream->fd = fd;
    stream->writable = nAccess == OpenAccess::ReadWrite;
    if (temporary) {
        stream->pending = static_cast<std::ptrdiff_t>(pending_.size());
        pending_.push_back(Pending{std::move(temporaryName), std::move(path), false});
    }
    open_.push_back(stream.get());
    return stream.release();
}

std::uint32_t FileRedirects::Read(StreamHandle hStream, void* pDestination, std::int32_t nCount) {
    if (nCount <= 0 || pDestination == nullptr) return 0;
    const auto found = std::find(open_.begin(), open_.end(), hStream);
    if (found == open_.end()) return 0;
    Stream& stream = **found;
    if (stream.dirty && !Flush(stream)) return 0;

    auto* out = static_cast<std::uint8_t*>(pDestination);
    const auto wanted = static_cast<std::size_t>(nCount);
    std::size_t done = 0;
    const std::int64_t bufferEnd = stream.bufferStart + std::int64_t(stream.bufferLength);
    if (stream.position >= stream.bufferStart && stream.position < bufferEnd) {
        const auto at = static_cast<std::size_t>(stream.position - stream.bufferStart);
        done = std::min(wanted, stream.bufferLength - at);
        std::memcpy(out, stream.buffer.get() + at, done);
        stream.position += std::int64_t(done);
    }
    if (done == wanted) return static_cast<std::uint32_t>(done);

    int error = 0;
    const std::size_t rest = wanted - done;
    if (rest >= stream.capacity) {
        const std::size_t got = ReadAt(stream.fd, stream.position, out + done, rest, error);
        done += got;
        stream.position += std::int64_t(got);
    } else {
        const std::size_t got =
            ReadAt(stream.fd, stream.position, stream.buffer.get(), stream.capacity, error);
        stream.bufferStart = stream.position;
        stream.bufferLength = got;
        const std::size_t take = std::min(rest, got);
        std::memcpy(out + done, stream.buffer.get(), take);
        done += take;
        stream.position += std::int64_t(take);
    }
    if (error != 0) lastError_ = error;
    return static_cast<std::uint32_t>(done);
}

std::uint32_t FileRedirects::Write(StreamHandle hStream, const void* pSource, std::int32_t nCount) {
    if (nCount <= 0 || pSource == nullptr) return 0;
    const auto found = std::find(open_.begin(), open_.end(), hStream);
    if (found == open_.end()) return 0;
    Stream& stream = **found;
    if (!stream.writable) {
        lastError_ = EBADF;
        return 0;
    }
    if (stream.failed) return 0;  // the file already has a hole; storing more would hide it
    if (!stream.dirty) stream.bufferLength = 0;  // read-ahead goes stale

    const auto* source = static_cast<const std::uint8_t*>(pSource);
    const auto count = static_cast<std::size_t>(nCount);
    if (stream.dirty && (count >= stream.capacity || stream.bufferLength + count > stream.capacity))
        if (!Flush(stream)) return 0;
    if (count >= stream.capacity) {
        int error = 0;
        const std::size_t stored = WriteAt(stream.fd, stream.position, source, count, error);
        stream.position += std::int64_t(stored);
        if (stored < count) Fail(stream, error);
        return static_cast<std::uint32_t>(stored);
    }
    if (!stream.dirty) {
        stream.dirty = true;
        stream.bufferStart = stream.position;
        stream.bufferLength = 0;
    }
    std::memcpy(stream.buffer.get() + stream.bufferLength, source, count);
    stream.bufferLength += count;
    stream.position += std::int64_t(count);
    return static_cast<std::uint32_t>(count);
}

std::int64_t FileRedirects::Seek(StreamHandle hStream, std::int64_t nOffset, std::int32_t nOrigin) {
    const auto found = std::find(open_.begin(), open_.end(), hStream);
    if (found == open_.end()) return -1;
    Stream& stream = **found;
    if (stream.dirty) Flush(stream);  // a failure is recorded; the seek itself still works
    std::int64_t base = 0;
    switch (nOrigin) {
    case SeekOrigin::Begin: base = 0; break;
    case SeekOrigin::Current: base = stream.position; break;
    case SeekOrigin::End: {
        struct stat status {};
        if (::fstat(stream.fd, &status) != 0) {
            lastError_ = errno;
            return -1;
        }
        base = status.st_size;
        break;
    }
    default: lastError_ = EINVAL; return -1;
    }
    std::int64_t position = 0;
    if (__builtin_add_overflow(base, nOffset, &position) || position < 0) {
        lastError_ = EINVAL;
        return -1;
    }
    stream.position = position;
    return position;
}

void FileRedirects::Close(StreamHandle hStream) {
    const auto found = std::find(open_.begin(), open_.end(), hStream);
    if (found == open_.end()) return;
    std::unique_ptr<Stream> stream(*found);
    open_.erase(found);
    if (stream->dirty) Flush(*stream);
    if (::close(stream->fd) != 0) Fail(*stream, errno);
}

bool FileRedirects::Commit() {
    bool ok = open_.empty();
    if (!ok) lastError_ = EBUSY;
    for (const Pending& pending : pending_) ok = ok && !pending.failed;
    for (const Pending& pending : pending_) {
        if (ok && ::rename(pending.temporary.c_str(), pending.target.c_str()) == 0) continue;
        if (ok) lastError_ = errno;
        ok = false;
        ::unlink(pending.temporary.c_str());
    }
    for (Stream* stream : open_) stream->pending = -1;
    pending_.clear();
    return ok;
}

void FileRedirects::Discard() {
    for (const Pending& pending : pending_) ::unlink(pending.temporary.c_str());
    for (Stream* stream : open_) stream->pending = -1;
    pending_.clear();
}

bool FileRedirects::Flush(Stream& stream) {
    const std::size_t length = stream.dirty ? stream.bufferLength : 0;
    stream.dirty = false;
    stream.bufferLength = 0;
    if (length == 0) return true;
    int error = 0;
    if (WriteAt(stream.fd, stream.bufferStart, stream.buffer.get(), length, error) == length)
        return true;
    Fail(stream, error);
    return false;
}

void FileRedirects::Fail(Stream& stream, int error) {
    lastError_ = error;
    stream.failed = true;
    if (stream.pending >= 0) pending_[static_cast<std::size_t>(stream.pending)].failed = true;
}

}  // namespace Tessarine::Platform
