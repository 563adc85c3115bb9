/*
 * Gives the codec one input, either as a named file behind file streams or as standard input read
 * whole into reserved memory. A successful Open leaves one of files_ and memory_ set, and the
 * other methods branch on which. The order is Open, the probe, StartLoad, the load, then
 * ReadFailure. Short reads of a file are recorded in files_, and StartLoad clears those of the
 * probe so that ReadFailure speaks of the load alone.
 */
#include "sctool/run/sct_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/text/utf.h"

namespace Sctool {
namespace {

namespace Host = Tessarine::Kernel::Codecs::Interfaces;

// Faults a test may plant through the environment: "read-error@N" fails the first read that
// reaches byte N with EIO; "truncate@N" cuts the file to N bytes between the probe and the load.
struct PlantedFault {
    // -1 means no fault; 0 is a real offset, so it cannot serve as the mark.
    std::int64_t readErrorAt = -1;
    std::int64_t truncateTo = -1;
};

// "truncate@4096" sets truncateTo to 4096 and leaves readErrorAt at -1. An unset variable, a
// missing "@" or an unknown kind plants nothing.
PlantedFault FaultFromEnvironment() {
    PlantedFault fault;
    const char* value = std::getenv("SCTOOL_FAULT");
    if (value == nullptr) return fault;
    const std::string text(value);
    const std::size_t at = text.find('@');
    if (at == std::string::npos) return fault;
    char* end = nullptr;
    const long long offset = std::strtoll(text.c_str() + at + 1, &end, 10);
    // Refuses an offset with no digits, with anything after the digits, or below zero:
    // "read-error@12x" plants nothing.
    if (end == text.c_str() + at + 1 || *end != '\0' || offset < 0) return fault;
    const std::string kind = text.substr(0, at);
    if (kind == "read-error") fault.readErrorAt = offset;
    if (kind == "truncate") fault.truncateTo = offset;
    return fault;
}

}  // namespace

SctInput::SctInput() = default;

SctInput::~SctInput() {
    // The memory stream views the mapped pages, so it goes first. Left to the implicit destruction
    // of members, it would outlive the mapping.
    memory_.reset();
    if (held_ != nullptr) ::munmap(held_, heldSize_);
}

bool SctInput::Open(const std::string& name, std::uint64_t maxMemory, std::string& error) {
    files_.reset();
    memory_.reset();
    const PlantedFault fault = FaultFromEnvironment();
    truncateAfterProbe_ = fault.truncateTo;
    path_ = name;
    if (name != "-") {
        Tessarine::Platform::FileRedirects::Options options;
        options.failReadAt = fault.readErrorAt;
        files_ = std::make_unique<Tessarine::Platform::FileRedirects>(options);
        // The file is not opened here, so a name that does not exist still returns true and fails
        // only when the codec opens it.
        hostName_ = Tessarine::Platform::Utf8ToUtf16(name);
        return true;
    }
    // Reserved, not committed: only the pages read in count, so the budget is the peak, not
    // the doubling a growing buffer would cost.
    const std::uint64_t reserve = std::max<std::uint64_t>(maxMemory, 1);
    if (reserve > SIZE_MAX / 2) {
        error = "--max-memory is larger than this machine can address";
        return false;
    }
    // The length is at least 1 even for a budget of 0, because mmap rejects an empty mapping.
    void* held = ::mmap(nullptr, static_cast<std::size_t>(reserve), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (held == MAP_FAILED) {
        error =
            std::string("cannot reserve --max-memory for standard input: ") + std::strerror(errno);
        return false;
    }
    // Recorded before the first read, so that the destructor unmaps the pages when a read below
    // fails.
    held_ = held;
    heldSize_ = static_cast<std::size_t>(reserve);
    auto* bytes = static_cast<std::uint8_t*>(held);
    std::size_t at = 0;
    constexpr std::size_t kChunk = 1 << 20;
    for (;;) {
        // Once the budget is used up, one more byte is asked for, into `probe`, to tell an input
        // that just fits from one that is too long. With maxMemory 10, a 10-byte input then reads
        // 0 and ends the loop; an 11-byte one reads 1 and is refused.
        std::uint8_t probe = 0;
        const bool full = at >= maxMemory;
        std::uint8_t* to = full ? &probe : bytes + at;
        const std::size_t want = full ? 1 : std::min<std::size_t>(kChunk, maxMemory - at);
        const ssize_t got = ::read(STDIN_FILENO, to, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        if (full) {
            error = "standard input holds more than " + std::to_string(maxMemory) +
                    " bytes: give the file by name, or raise --max-memory";
            return false;
        }
        at += static_cast<std::size_t>(got);
    }
    memory_ = std::make_unique<Tessarine::Platform::MemoryRedirects>();
    hostName_.assign(1, u'-');
    // The view covers the `at` bytes read, not the whole reservation; the pages stay owned by
    // held_.
    memory_->SetFileView(hostName_, std::span<const std::uint8_t>(bytes, at));
    return true;
}

// Needs a successful Open before it: until then both pointers are null.
Host::KernelCodecsRedirects& SctInput::redirects() {
    if (memory_ != nullptr) return *memory_;
    return *files_;
}

void SctInput::StartLoad() {
    if (files_ == nullptr) return;
    files_->ClearShortfalls();
    // This cuts the file on disk itself, and only after the probe has measured it, so the load
    // meets a file shorter than the one planned for.
    if (truncateAfterProbe_ >= 0) ::truncate(path_.c_str(), truncateAfterProbe_);
}

// Merges two records, the load stream's first shortfall and that of the file streams, and reports
// the earlier offset. An errno gives the cause; without one, the file is taken to have ended
// early.
std::string SctInput::ReadFailure(const LoadStream& load, std::int64_t probedLength) const {
    std::int64_t at = load.firstShortfall();
    int error = 0;
    if (files_ != nullptr && files_->Shortfalls().count > 0) {
        const auto& shortfalls = files_->Shortfalls();
        // The byte where delivery stopped, not where the read began: a read at 4096 that delivered
        // 100 bytes gives 4196.
        const std::int64_t first =
            shortfalls.firstOffset + static_cast<std::int64_t>(shortfalls.firstDelivered);
        if (at < 0 || first < at) at = first;
        error = shortfalls.error;
    }
    if (at < 0) return {};
    if (error != 0)
        return "a read failed at byte " + std::to_string(at) + ": " + std::strerror(error);
    return "the file ended at byte " + std::to_string(at) + " of the " +
           std::to_string(probedLength) + " bytes it had when probed: it changed while it was read";
}

std::string SctInput::ReadError() const {
    // Tests the error and not the count, since a read cut short by the file's end is counted with
    // no errno.
    if (files_ == nullptr || files_->Shortfalls().error == 0) return {};
    const auto& shortfalls = files_->Shortfalls();
    return "a read failed at byte " +
           std::to_string(shortfalls.firstOffset +
                          static_cast<std::int64_t>(shortfalls.firstDelivered)) +
           ": " + std::strerror(shortfalls.error);
}

std::string SctInput::ReadThrough(std::int64_t length) {
    Host::KernelCodecsRedirects& io = redirects();
    // Dropped so that the answer covers this pass alone, not the probe's reads.
    if (files_ != nullptr) files_->ClearShortfalls();
    LoadStream load(io, length, length);
    const Host::StreamHandle stream =
        load.Open(hostName(), Host::OpenMode::OpenExisting, Host::OpenAccess::Read,
                  Host::OpenSharing::ShareRead);
    if (stream == nullptr)
        return std::string("cannot open: ") + std::strerror(LastError() ? LastError() : ENOENT);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::int64_t at = 0; at < length;) {
        // Bounded by the 1 MiB chunk, so it fits an int32. A length of 2500000 is read as 1048576,
        // 1048576 and 402848 bytes.
        const auto want =
            static_cast<std::int32_t>(std::min<std::int64_t>(chunk.size(), length - at));
        const std::uint32_t got = load.Read(stream, chunk.data(), want);
        if (got == 0) break;
        at += got;
        // A short read ends the pass without a message here; ReadFailure below finds it in the
        // records, which are kept outside the stream and so can be read after Close.
        if (static_cast<std::int32_t>(got) < want) break;
    }
    load.Close(stream);
    return ReadFailure(load, length);
}

}  // namespace Sctool
