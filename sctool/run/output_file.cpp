#include "sctool/run/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sctool/cli/messages.h"

namespace Sctool {
namespace {

// The temporaries of this process, so that an interrupt can remove them. Making, renaming and
// removing one happen under the lock, so none is made or put in place once `stopping` is set.
// Never destroyed: the signal thread may use it while the process exits.
struct Temporaries {
    std::mutex mutex;
    bool stopping = false;
    std::unordered_map<const OutputFile*, std::pair<int, std::string>> live;  // directory, name
    std::mutex sweptMutex;
    std::set<std::pair<dev_t, ino_t>> swept;  // directories already cleared of stale ones
};

Temporaries& Registry() {
    static auto* const registry = new Temporaries;
    return *registry;
}

[[noreturn]] void WaitForTheEnd() {
    // The interrupt ends the process; this thread has nothing more to do.
    for (;;) ::pause();
}

constexpr std::string_view kTemporaryPrefix = ".sctool-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kRandomLetters = 10;

// The host part of a temporary's name: a later run removes only what its own host left.
const std::string& HostName() {
    static const std::string name = [] {
        char text[256] = {};
        if (::gethostname(text, sizeof text - 1) != 0 || text[0] == '\0')
            return std::string("host");
        std::string host(text, std::min<std::size_t>(std::strlen(text), 64));
        for (char& c : host)
            if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
        return host;
    }();
    return name;
}

std::string TemporaryName() {
    static thread_local std::mt19937_64 random{std::random_device{}() ^
                                               static_cast<std::uint64_t>(::getpid()) << 32};
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Short, whatever the target's name: a target of any valid length keeps a valid temporary.
    std::string name =
        std::string(kTemporaryPrefix) + HostName() + "-" + std::to_string(::getpid()) + "-";
    for (std::size_t i = 0; i < kRandomLetters; ++i)
        name += kLetters[random() % (sizeof kLetters - 1)];
    return name + std::string(kTemporarySuffix);
}

// The host and process a temporary's name gives; false for any other name.
bool ParseTemporaryName(std::string_view name, std::string_view& host, pid_t& pid) {
    if (name.size() <= kTemporaryPrefix.size() + kTemporarySuffix.size() + kRandomLetters + 2 ||
        name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix ||
        name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix)
        return false;
    std::string_view rest = name.substr(
        kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
    const std::string_view letters = rest.substr(rest.size() - kRandomLetters);
    for (const char c : letters)
        if (!std::isdigit(static_cast<unsigned char>(c)) &&
            !std::islower(static_cast<unsigned char>(c)))
            return false;
    rest.remove_suffix(kRandomLetters);
    if (rest.back() != '-') return false;
    rest.remove_suffix(1);
    const auto dash = rest.find_last_of('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    const std::string_view digits = rest.substr(dash + 1);
    long long value = 0;
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (fault != std::errc() || end != digits.data() + digits.size() || value <= 0 ||
        value > std::numeric_limits<pid_t>::max())
        return false;
    host = rest.substr(0, dash);
    pid = static_cast<pid_t>(value);
    return true;
}

// Removes, once per directory and run, the temporaries that a process of this host left there
// when it was killed, with a note for each.
void SweepStaleTemporaries(int directoryFd, const std::string& directory) {
    struct stat status {};
    if (::fstat(directoryFd, &status) != 0) return;
    {
        Temporaries& registry = Registry();
        const std::lock_guard lock(registry.sweptMutex);
        if (!registry.swept.emplace(status.st_dev, status.st_ino).second) return;
    }
    const int listing = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        std::string_view host;
        pid_t pid = 0;
        if (!ParseTemporaryName(entry->d_name, host, pid) || host != HostName() ||
            pid == ::getpid())
            continue;
        // A process of another user is alive too (EPERM); only a gone one is certain.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (::unlinkat(directoryFd, entry->d_name, 0) == 0) {
            const std::string path =
                directory == "." ? std::string(entry->d_name)
                                 : directory + (directory.back() == '/' ? "" : "/") + entry->d_name;
            Note(path, "removed: a temporary left by process " + std::to_string(pid) +
                           ", which has ended");
        }
    }
    ::closedir(entries);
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

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Fail(std::string& error, const std::string& what, int code) {
    error = what + (code != 0 ? std::string(": ") + std::strerror(code) : "");
    Discard();
    return false;
}

bool OutputFile::Open(const std::string& target, std::string& error, bool regularOnly) {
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
        if (regularOnly) {
            const char* kind = S_ISFIFO(existing.st_mode)   ? "a FIFO"
                               : S_ISSOCK(existing.st_mode) ? "a socket"
                                                            : "a device";
            return Fail(error,
                        std::string("it is ") + kind +
                            ", which a batch does not write to (name it alone to write to it)",
                        0);
        }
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
    SweepStaleTemporaries(directoryFd_, directory);
    {
        Temporaries& registry = Registry();
        std::unique_lock lock(registry.mutex);
        if (registry.stopping) {
            lock.unlock();
            WaitForTheEnd();
        }
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temporary_ = TemporaryName();
            // O_EXCL: no existing file is ever opened in its place.
            fd_ = ::openat(directoryFd_, temporary_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) {
            const int code = errno;
            temporary_.clear();
            lock.unlock();
            return Fail(error, "cannot create a file beside it", code);
        }
        registry.live[this] = {directoryFd_, temporary_};
    }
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
    // Over a descriptor of its own, so that Commit closes fd_ itself and sees what the last
    // close of the file reports (NFS and quotas report there).
    const int own = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    stream_ = ::fdopen(own, "wb");
    if (stream_ == nullptr) {
        ::close(own);
        return nullptr;
    }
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
    if (stream_ != nullptr) {
        if (std::fflush(stream_) != 0) code = errno;
        if (std::fclose(stream_) != 0 && code == 0) code = errno;
        stream_ = nullptr;
    }
    struct stat status {};
    if (code == 0 && ::fstat(fd_, &status) == 0) size_ = static_cast<std::uint64_t>(status.st_size);
    if (::close(fd_) != 0 && code == 0) code = errno;
    fd_ = -1;
    if (code != 0) return Fail(error, "cannot write", code);
    if (!temporary_.empty()) {
        Temporaries& registry = Registry();
        std::unique_lock lock(registry.mutex);
        if (registry.stopping) {
            lock.unlock();
            WaitForTheEnd();
        }
        if (::renameat(directoryFd_, temporary_.c_str(), directoryFd_, base_.c_str()) != 0) {
            const int renaming = errno;
            lock.unlock();
            return Fail(error, "cannot put the file in place", renaming);
        }
        registry.live.erase(this);
        temporary_.clear();
    }
    Discard();
    return true;
}

void OutputFile::Discard() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (fd_ >= 0) ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (!temporary_.empty()) {
        Temporaries& registry = Registry();
        const std::lock_guard lock(registry.mutex);
        // Once stopping, the interrupt has removed it, and a name is not removed twice.
        if (!registry.stopping) ::unlinkat(directoryFd_, temporary_.c_str(), 0);
        registry.live.erase(this);
        temporary_.clear();
    }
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

void RemoveEveryTemporary() {
    Temporaries& registry = Registry();
    const std::lock_guard lock(registry.mutex);
    registry.stopping = true;
    for (const auto& [file, temporary] : registry.live)
        ::unlinkat(temporary.first, temporary.second.c_str(), 0);
    registry.live.clear();
}

bool IsTemporaryName(const std::string& name) {
    std::string_view host;
    pid_t pid = 0;
    const auto slash = name.find_last_of('/');
    return ParseTemporaryName(
        std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1), host, pid);
}

}  // namespace Sctool
