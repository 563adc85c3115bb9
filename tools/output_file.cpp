#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <random>

namespace Sctool {
namespace {

// Temporaries a signal must remove: each slot holds a directory descriptor and a name in it.
// Written before the descriptor is published, so the handler never sees half a name.
struct TemporarySlot {
    std::atomic<int> directory{-1};
    char name[32] = {};
};
constexpr int kSlots = 512;
std::array<TemporarySlot, kSlots> gTemporaries;
std::atomic<bool> gSlotTaken[kSlots];

int Register(int directory, const std::string& name) {
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (!gSlotTaken[i].compare_exchange_strong(expected, true)) continue;
        std::memcpy(gTemporaries[i].name, name.c_str(), name.size() + 1);
        gTemporaries[i].directory.store(directory, std::memory_order_release);
        return i;
    }
    return -1;  // more at once than slots: a signal then leaves this one behind
}

void Unregister(int slot) {
    if (slot < 0) return;
    gTemporaries[slot].directory.store(-1, std::memory_order_release);
    gSlotTaken[slot].store(false);
}

extern "C" void RemoveTemporaries(int signal) {
    for (TemporarySlot& slot : gTemporaries) {
        const int directory = slot.directory.load(std::memory_order_acquire);
        if (directory >= 0) ::unlinkat(directory, slot.name, 0);
    }
    // End as the signal would have ended the process.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The file a path names once its symbolic links are followed; empty with `error` set for a
// loop or a link to nothing.
std::string FollowLinks(const std::string& path, std::string& error) {
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) {
            if (errno == ENOENT && current != path) {
                error = "it is a symbolic link to '" + current + "', which does not exist";
                return {};
            }
            return current;  // a new file, or an error that opening reports
        }
        if (!S_ISLNK(status.st_mode)) return current;
        std::string link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1,
                         '\0');
        const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
        if (length < 0) {
            error = std::string("cannot read the symbolic link: ") + std::strerror(errno);
            return {};
        }
        link.resize(static_cast<std::size_t>(length));
        if (!link.empty() && link.front() != '/') {
            const auto slash = current.find_last_of('/');
            if (slash != std::string::npos) link = current.substr(0, slash + 1) + link;
        }
        current = link;
    }
    error = "too many levels of symbolic links";
    return {};
}

std::string RandomName() {
    static thread_local std::mt19937_64 random{std::random_device{}() ^
                                               static_cast<std::uint64_t>(::getpid()) << 32};
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Short, whatever the target's name: a target of any valid length keeps a valid temporary.
    std::string name = ".sct-";
    for (int i = 0; i < 10; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    return name;
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Fail(std::string& error, const std::string& what, int code) {
    error = what + (code != 0 ? std::string(": ") + std::strerror(code) : "");
    Discard();
    return false;
}

bool OutputFile::Open(const std::string& target, std::string& error) {
    Discard();
    if (target == "-") {
        fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) return Fail(error, "cannot write to standard output", errno);
        return true;
    }
    const std::string path = FollowLinks(target, error);
    if (path.empty()) return false;

    struct stat existing {};
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return Fail(error, "cannot write", EISDIR);
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or a FIFO is written as it is, never replaced by a regular file.
        fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return Fail(error, "cannot open", errno);
        return true;
    }
    // As cp does, a file its owner made read-only is not replaced.
    if (exists && ::access(path.c_str(), W_OK) != 0) return Fail(error, "cannot write", errno);

    const auto slash = path.find_last_of('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    directoryFd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd_ < 0) return Fail(error, "cannot open its directory", errno);
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = RandomName();
        // O_EXCL: no existing file is ever opened in its place.
        fd_ = ::openat(directoryFd_, temporary_.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int code = errno;
        temporary_.clear();
        return Fail(error, "cannot create a file beside it", code);
    }
    slot_ = Register(directoryFd_, temporary_);
    if (exists) {
        // Only a privileged process may give a file away; others keep at least its group where
        // they belong to it. A change of owner clears the set-ID bits, so the mode comes last.
        if (::fchown(fd_, existing.st_uid, existing.st_gid) != 0)
            (void)::fchown(fd_, static_cast<uid_t>(-1), existing.st_gid);
        ::fchmod(fd_, existing.st_mode & 07777);
    }
    return true;
}

std::FILE* OutputFile::stream() {
    if (stream_ != nullptr || fd_ < 0) return stream_;
    stream_ = ::fdopen(fd_, "wb");
    if (stream_ == nullptr) return nullptr;
    // Large enough that rows of any usual width go out in few, big writes; glibc ignores the
    // size unless it is given the buffer too.
    static constexpr std::size_t kBufferSize = 1 << 20;
    buffer_.reset(new (std::nothrow) char[kBufferSize]);
    if (buffer_ != nullptr) std::setvbuf(stream_, buffer_.get(), _IOFBF, kBufferSize);
    return stream_;
}

bool OutputFile::Commit(std::string& error) {
    if (fd_ < 0) return Fail(error, "nothing to commit", EBADF);
    int code = 0;
    if (stream_ != nullptr && std::fflush(stream_) != 0) code = errno;
    struct stat status {};
    if (code == 0 && ::fstat(fd_, &status) == 0) size_ = static_cast<std::uint64_t>(status.st_size);
    const int closing = stream_ != nullptr ? std::fclose(stream_) : ::close(fd_);
    if (closing != 0 && code == 0) code = errno;
    stream_ = nullptr;
    fd_ = -1;
    if (code != 0) return Fail(error, "cannot write", code);
    if (!temporary_.empty()) {
        if (::renameat(directoryFd_, temporary_.c_str(), directoryFd_, base_.c_str()) != 0)
            return Fail(error, "cannot put the file in place", errno);
        Unregister(slot_);
        slot_ = -1;
        temporary_.clear();
    }
    Discard();
    return true;
}

void OutputFile::Discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    stream_ = nullptr;
    fd_ = -1;
    if (!temporary_.empty()) {
        ::unlinkat(directoryFd_, temporary_.c_str(), 0);
        temporary_.clear();
    }
    Unregister(slot_);
    slot_ = -1;
    if (directoryFd_ >= 0) ::close(directoryFd_);
    directoryFd_ = -1;
    buffer_.reset();
}

bool SameFile(const std::string& in, const std::string& out) {
    if (in == "-" || out == "-") return false;
    struct stat a {
    }, b{};
    if (::stat(in.c_str(), &a) != 0 || ::stat(out.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void RemoveTemporariesOnSignals() {
    struct sigaction action {};
    action.sa_handler = RemoveTemporaries;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the process was started ignoring (nohup) stays ignored.
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace Sctool
