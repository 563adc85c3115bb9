// POSIX file streams: buffered, or read through a map. A stream's buffer holds either bytes
// read ahead or bytes not yet written, never both; a seek writes pending bytes out first.
#include "platform/kernel/file_stream.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/text/utf.h"

namespace Tessarine::Platform {

using Kernel::Codecs::Interfaces::StreamHandle;

static_assert(sizeof(off_t) == sizeof(std::int64_t), "file offsets must be 64 bits wide");

namespace {

constexpr std::size_t kPage = 4096;
// Pages of a map that a read has passed are let go in steps of this size, so that a load
// holds no more of the file in its resident memory than a buffered one would.
constexpr std::size_t kMapReleaseStep = std::size_t{1} << 17;

struct FreeMemory {
    void operator()(std::uint8_t* memory) const { std::free(memory); }
};

}  // namespace

struct FileRedirects::Stream {
    int fd = -1;
    bool writable = false;
    std::unique_ptr<std::uint8_t, FreeMemory> buffer;  // page-aligned
    std::size_t capacity = 0;
    std::int64_t position = 0;          // where the next read or write lands
    std::int64_t bufferStart = 0;       // file offset of buffer[0]
    std::size_t bufferLength = 0;       // bytes read ahead, or bytes pending when dirty
    bool dirty = false;                 // then position == bufferStart + bufferLength
    bool failed = false;                // a write, flush or close failed: later writes are refused
    const std::uint8_t* map = nullptr;  // the whole file as Open found it, when mapped
    std::size_t mapSize = 0;
    std::size_t mapKept = 0;     // pages of the map before this offset have been let go
    std::size_t mapReadEnd = 0;  // the furthest a copy out of the map has reached

    void Unmap() {
        if (map != nullptr) ::munmap(const_cast<std::uint8_t*>(map), mapSize);
        map = nullptr;
        mapSize = 0;
    }
};

namespace {

namespace OpenMode = Kernel::Codecs::Interfaces::OpenMode;
namespace OpenAccess = Kernel::Codecs::Interfaces::OpenAccess;
namespace SeekOrigin = Kernel::Codecs::Interfaces::SeekOrigin;

// A copy out of a map must survive the file being cut short under it: touching a page past
// the new end raises SIGBUS, which would end the process. The handler sends a fault inside
// the copy under way on this thread back to GuardedCopy, and passes any other on.
struct CopyGuard {
    sigjmp_buf jump;
    const std::uint8_t* begin;
    const std::uint8_t* end;
};
// Initial-exec, so the handler reads it without calling into the dynamic linker.
thread_local CopyGuard* tCopyGuard __attribute__((tls_model("initial-exec"))) = nullptr;
struct sigaction gPreviousSigbus {};

void OnSigbus(int signal, siginfo_t* info, void* context) {
    const CopyGuard* const guard = tCopyGuard;
    const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
    if (guard != nullptr && address >= guard->begin && address < guard->end)
        siglongjmp(const_cast<CopyGuard*>(guard)->jump, 1);
    if (gPreviousSigbus.sa_flags & SA_SIGINFO) {
        gPreviousSigbus.sa_sigaction(signal, info, context);
    } else if (gPreviousSigbus.sa_handler != SIG_DFL && gPreviousSigbus.sa_handler != SIG_IGN) {
        gPreviousSigbus.sa_handler(signal);
    } else {
        // A fault cannot be ignored: with the default action back, the faulting instruction
        // runs again and ends the process as it would have without us.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGBUS, &fallback, nullptr);
    }
}

// Whether OnSigbus handles SIGBUS. Installed on first use; a host that installs its own
// handler afterwards takes the signal over, and then no file is mapped.
bool SigbusGuarded() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnSigbus;
        // NODEFER: the signal stays unblocked when the handler jumps out, so sigsetjmp need
        // not save the signal mask (which would cost a system call per read).
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &gPreviousSigbus);
    });
    struct sigaction current {};
    return ::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
           current.sa_sigaction == OnSigbus;
}

// Copies count bytes of a map; false, with `out` partly written, when the source faulted.
[[gnu::noinline]] bool GuardedCopy(std::uint8_t* out, const std::uint8_t* source,
                                   std::size_t count) {
    CopyGuard guard;
    guard.begin = source;
    guard.end = source + count;
    if (sigsetjmp(guard.jump, 0) != 0) {
        tCopyGuard = nullptr;
        return false;
    }
    tCopyGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(out, source, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tCopyGuard = nullptr;
    return true;
}

bool InTmpfs(int fd) {
    struct statfs system {};
    return ::fstatfs(fd, &system) == 0 && system.f_type == TMPFS_MAGIC;
}

// Reads up to `count` bytes at `offset`; stops early only at the end of the file or on an
// error, which it leaves in `error`.
std::size_t ReadAt(int fd, std::int64_t offset, std::uint8_t* data, std::size_t count, int& error) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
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
    std::size_t done = 0;
    while (done < count) {
        const ssize_t put =
            ::pwrite(fd, data + done, count - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = put < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    return done;
}

}  // namespace

FileRedirects::FileRedirects() : FileRedirects(Options{}) {}

FileRedirects::FileRedirects(Options options) : options_(options) {}

FileRedirects::~FileRedirects() {
    while (!open_.empty()) Close(open_.back());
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
    // Every allocation comes before the file is opened, so nothing can fail after it.
    std::unique_ptr<Stream> stream;
    std::string path;
    int fd = -1;
    try {
        path = Utf16ToUtf8(Utf16View(pszFile));
        stream = std::make_unique<Stream>();
        if (options_.bufferSize > 0) {
            // Page-aligned, and refilled from page boundaries: the kernel then copies whole
            // pages to page-aligned memory, where an offset of a few bytes would make its
            // copies several times slower on some processors.
            const std::size_t pages = (options_.bufferSize + kPage - 1) / kPage;
            if (pages > SIZE_MAX / kPage) throw std::bad_alloc();
            stream->buffer.reset(
                static_cast<std::uint8_t*>(std::aligned_alloc(kPage, pages * kPage)));
            if (stream->buffer == nullptr) throw std::bad_alloc();
            stream->capacity = options_.bufferSize;
        }
        open_.reserve(open_.size() + 1);
        fd = ::open(
            path.c_str(),
            flags | O_CLOEXEC | (nMode == OpenMode::CreateOrTruncate ? O_CREAT | O_TRUNC : 0),
            0666);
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
    // Mapped only when nothing can write to it through this stream, and only what fstat
    // found: the map never reaches past the end the file had at Open.
    if (!stream->writable && S_ISREG(status.st_mode) && options_.mapThreshold > 0 &&
        static_cast<std::uint64_t>(status.st_size) >= options_.mapThreshold &&
        static_cast<std::uint64_t>(status.st_size) <= SIZE_MAX &&
        (options_.mapTmpfs || !InTmpfs(fd)) && SigbusGuarded()) {
        const auto size = static_cast<std::size_t>(status.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            ::posix_madvise(map, size, POSIX_MADV_SEQUENTIAL);
            stream->map = static_cast<const std::uint8_t*>(map);
            stream->mapSize = size;
            stream->buffer.reset();  // a cut file is read straight into the destination
            stream->capacity = 0;
        }
    }
    open_.push_back(stream.get());
    recent_ = stream.get();
    return stream.release();
}

FileRedirects::Stream* FileRedirects::Find(StreamHandle hStream) {
    if (hStream != nullptr && hStream == recent_) return recent_;
    const auto found = std::find(open_.begin(), open_.end(), hStream);
    if (found == open_.end()) return nullptr;
    recent_ = *found;
    return recent_;
}

bool FileRedirects::IsMapped(StreamHandle hStream) const {
    const auto found = std::find(open_.begin(), open_.end(), hStream);
    return found != open_.end() && (*found)->map != nullptr;
}

std::uint32_t FileRedirects::Read(StreamHandle hStream, void* pDestination, std::int32_t nCount) {
    Stream* const stream = Find(hStream);
    if (stream == nullptr || nCount <= 0 || pDestination == nullptr) return 0;
    auto* const out = static_cast<std::uint8_t*>(pDestination);
    auto count = static_cast<std::size_t>(nCount);
    const std::int64_t start = stream->position;
    bool injected = false;
    if (options_.failReadAt >= 0 && !faultInjected_ && start <= options_.failReadAt &&
        options_.failReadAt < start + nCount) {
        faultInjected_ = injected = true;
        count = static_cast<std::size_t>(options_.failReadAt - start);
    }
    const int errorBefore = lastError_;
    lastError_ = 0;
    std::uint32_t got = 0;
    if (count > 0)
        got = stream->map != nullptr ? ReadMapped(*stream, out, count)
                                     : ReadBuffered(*stream, out, count);
    if (injected) lastError_ = options_.failReadError;
    if (got < static_cast<std::uint32_t>(nCount)) {
        if (shortfalls_.count++ == 0) {
            shortfalls_.firstOffset = start;
            shortfalls_.firstAsked = static_cast<std::uint32_t>(nCount);
            shortfalls_.firstDelivered = got;
        }
        if (shortfalls_.error == 0) shortfalls_.error = lastError_;
    }
    if (lastError_ == 0) lastError_ = errorBefore;
    return got;
}

std::uint32_t FileRedirects::ReadMapped(Stream& stream, std::uint8_t* out, std::size_t count) {
    if (static_cast<std::uint64_t>(stream.position) >= stream.mapSize) return 0;
    const auto at = static_cast<std::size_t>(stream.position);
    const std::size_t take = std::min(count, stream.mapSize - at);
    if (!GuardedCopy(out, stream.map + at, take)) {
        // The file was cut short under the map: from here on it is read as it now is.
        stream.Unmap();
        return ReadBuffered(stream, out, count);
    }
    stream.position += static_cast<std::int64_t>(take);
    stream.mapReadEnd = std::max(stream.mapReadEnd, at + take);
    // Dropped from this process only: the page cache keeps them, and a read that comes back
    // maps them again. (glibc's POSIX_MADV_DONTNEED does nothing, hence madvise.)
    const std::size_t passed = (at + take) / kPage * kPage;
    if (at < stream.mapKept) stream.mapKept = at / kPage * kPage;
    if (passed - stream.mapKept >= kMapReleaseStep) {
        ::madvise(const_cast<std::uint8_t*>(stream.map) + stream.mapKept, passed - stream.mapKept,
                  MADV_DONTNEED);
        stream.mapKept = passed;
    }
    return static_cast<std::uint32_t>(take);
}

std::uint32_t FileRedirects::ReadBuffered(Stream& stream, std::uint8_t* out, std::size_t wanted) {
    if (stream.dirty && !Flush(stream)) return 0;
    std::size_t done = 0;
    const auto fromBuffer = [&] {
        const std::int64_t bufferEnd = stream.bufferStart + std::int64_t(stream.bufferLength);
        if (stream.position < stream.bufferStart || stream.position >= bufferEnd) return;
        const auto at = static_cast<std::size_t>(stream.position - stream.bufferStart);
        const std::size_t take = std::min(wanted - done, stream.bufferLength - at);
        std::memcpy(out + done, stream.buffer.get() + at, take);
        done += take;
        stream.position += std::int64_t(take);
    };
    fromBuffer();
    if (done == wanted) return static_cast<std::uint32_t>(done);

    int error = 0;
    const std::size_t rest = wanted - done;
    if (rest >= stream.capacity) {
        const std::size_t got = ReadAt(stream.fd, stream.position, out + done, rest, error);
        done += got;
        stream.position += std::int64_t(got);
    } else {
        const std::int64_t start = stream.capacity >= 2 * kPage
                                       ? stream.position - stream.position % std::int64_t{kPage}
                                       : stream.position;
        stream.bufferStart = start;
        stream.bufferLength = ReadAt(stream.fd, start, stream.buffer.get(), stream.capacity, error);
        fromBuffer();
    }
    if (error != 0) lastError_ = error;
    return static_cast<std::uint32_t>(done);
}

std::uint32_t FileRedirects::Write(StreamHandle hStream, const void* pSource, std::int32_t nCount) {
    // The common case of a save's header in a few instructions: one more byte for the buffer
    // of the stream used last, which has room. It calls nothing, so it saves no registers;
    // anything else goes on to WriteBuffered. A buffer is dirty only on a writable stream
    // whose writes have all succeeded.
    if (nCount == 1 && hStream != nullptr && hStream == recent_ && pSource != nullptr) {
        Stream& stream = *recent_;
        if (stream.dirty && stream.bufferLength < stream.capacity) {
            stream.buffer.get()[stream.bufferLength++] = *static_cast<const std::uint8_t*>(pSource);
            ++stream.position;
            return 1;
        }
    }
    return WriteBuffered(hStream, pSource, nCount);
}

std::uint32_t FileRedirects::WriteBuffered(StreamHandle hStream, const void* pSource,
                                           std::int32_t nCount) {
    Stream* const found = Find(hStream);
    if (found == nullptr || nCount <= 0 || pSource == nullptr) return 0;
    Stream& stream = *found;
    const auto* const source = static_cast<const std::uint8_t*>(pSource);
    const auto count = static_cast<std::size_t>(nCount);
    if (!stream.writable) {
        lastError_ = EBADF;
        return 0;
    }
    if (stream.failed) return 0;  // the file already has a hole; storing more would hide it
    if (!stream.dirty) stream.bufferLength = 0;  // read-ahead goes stale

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
    Stream* const stream = Find(hStream);
    if (stream == nullptr) return -1;
    if (stream->dirty) Flush(*stream);  // a failure is recorded; the seek itself still works
    std::int64_t base = 0;
    switch (nOrigin) {
    case SeekOrigin::Begin: base = 0; break;
    case SeekOrigin::Current: base = stream->position; break;
    case SeekOrigin::End: {
        if (stream->map != nullptr) {
            base = static_cast<std::int64_t>(stream->mapSize);  // the length Open found
            break;
        }
        struct stat status {};
        if (::fstat(stream->fd, &status) != 0) {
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
    stream->position = position;
    return position;
}

void FileRedirects::Close(StreamHandle hStream) {
    const auto found = std::find(open_.begin(), open_.end(), hStream);
    if (found == open_.end()) return;
    std::unique_ptr<Stream> stream(*found);
    open_.erase(found);
    if (recent_ == stream.get()) recent_ = nullptr;
    if (stream->dirty) Flush(*stream);
    // A file cut inside the last page a copy touched gives zeros rather than a fault: only its
    // length now tells that those bytes were never the file's.
    struct stat status {};
    if (stream->map != nullptr && ::fstat(stream->fd, &status) == 0 &&
        static_cast<std::uint64_t>(status.st_size) < stream->mapReadEnd) {
        if (shortfalls_.count++ == 0) {
            shortfalls_.firstOffset = status.st_size;
            shortfalls_.firstAsked = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                stream->mapReadEnd - static_cast<std::uint64_t>(status.st_size), UINT32_MAX));
            shortfalls_.firstDelivered = 0;
        }
    }
    stream->Unmap();
    if (::close(stream->fd) != 0) Fail(*stream, errno);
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
}

}  // namespace Tessarine::Platform
