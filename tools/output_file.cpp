#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace Sctool {
namespace {

// The mode a new file gets; a file that is replaced keeps its own.
mode_t ModeFor(const std::string& target) {
    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        return existing.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool OutputFile::Create(const std::string& target) {
    Discard();
    const auto slash = target.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // mkstemp creates with O_CREAT | O_EXCL, so no existing file is ever opened.
    std::string name = directory + "." + base + ".sctool-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    temporary_ = name;
    target_ = target;
    ::fchmod(fd, ModeFor(target));
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int error = errno;
        ::close(fd);
        Discard();
        errno = error;
        return false;
    }
    // Large enough that rows of any usual width go out in few, big writes.
    static constexpr std::size_t kBufferSize = 1 << 20;
    // glibc ignores the size unless it is given the buffer too.
    buffer_.reset(new (std::nothrow) char[kBufferSize]);
    if (buffer_ != nullptr) std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferSize);
    return true;
}

bool OutputFile::Commit() {
    if (file_ == nullptr) {
        errno = EBADF;
        return false;
    }
    int error = 0;
    if (std::fflush(file_) != 0) error = errno;
    if (std::fclose(file_) != 0 && error == 0) error = errno;
    file_ = nullptr;
    if (error == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
    if (error != 0) {
        Discard();
        errno = error;
        return false;
    }
    temporary_.clear();
    return true;
}

void OutputFile::Discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace Sctool
