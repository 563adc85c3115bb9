/*
 * Gives a named file and standard input the same stream interface. Open picks the backing: file
 * streams for a name, or a memory copy of all of standard input for "-", so that even a pipe can
 * be read at any position. After a successful Open exactly one of files_ and memory_ is set, and
 * redirects() relies on that.
 */
#include "tools/sct_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/text/utf.h"

namespace Sctool {

bool SctInput::Open(const std::string& name, std::uint64_t maxMemory, std::string& error) {
    files_.reset();
    memory_.reset();
    if (name != "-") {
        files_ = std::make_unique<Tessarine::Platform::FileRedirects>();
        hostName_ = Tessarine::Platform::Utf8ToUtf16(name);
        return true;
    }
    std::vector<std::uint8_t> bytes;
    constexpr std::size_t kChunk = 1 << 20;
    for (;;) {
        const std::size_t at = bytes.size();
        if (at >= maxMemory) {
            error = "standard input holds more than " + std::to_string(maxMemory) +
                    " bytes: give the file by name, or raise --max-memory";
            return false;
        }
        bytes.resize(at + kChunk);
        const ssize_t got = ::read(STDIN_FILENO, bytes.data() + at, kChunk);
        // A signal interrupted the read before any data came: drop the added chunk and try again.
        if (got < 0 && errno == EINTR) {
            bytes.resize(at);
            continue;
        }
        if (got < 0) {
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        // Cuts the chunk to what arrived; at the end of input that removes it entirely.
        bytes.resize(at + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    memory_ = std::make_unique<Tessarine::Platform::MemoryRedirects>();
    hostName_.assign(1, u'-');
    memory_->SetFile(hostName_, std::move(bytes));
    return true;
}

Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects& SctInput::redirects() {
    if (memory_ != nullptr) return *memory_;
    return *files_;
}

}  // namespace Sctool
