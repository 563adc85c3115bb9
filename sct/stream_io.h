// Stream access and heap buffers shared by the workers: exact reads, and long runs split into
// counts the host contract can carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>

#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs::Sct {

// The releases of one exit, each run whatever an earlier one raised. When they run because a
// host operation raised, that error is on its way to the host and a second one in flight would
// end the process, so whatever they raise is dropped; otherwise the first error is raised again
// once all have run.
class ReleaseSteps {
public:
    // `uncaughtWhenHeld`: std::uncaught_exceptions() when the holdings were taken, so that a
    // worker called during its host's own unwinding still tells its errors apart.
    explicit ReleaseSteps(int uncaughtWhenHeld) noexcept
        : unwinding_(std::uncaught_exceptions() > uncaughtWhenHeld) {}
    ReleaseSteps(const ReleaseSteps&) = delete;
    ReleaseSteps& operator=(const ReleaseSteps&) = delete;

    template <typename Step>
    void operator()(Step&& step) noexcept {
        try {
            step();
        } catch (...) {
            if (!unwinding_ && !first_) first_ = std::current_exception();
        }
    }
    void Finish() {
        if (first_) std::rethrow_exception(first_);
    }

private:
    bool unwinding_;
    std::exception_ptr first_;
};

// Closes `stream`, if there is one, then calls `release` with the steps to run its host calls
// through: every exit of a worker releases in this order, whatever raises on the way.
template <typename Release>
void CloseThenRelease(Interfaces::KernelCodecsRedirects& redirects, Interfaces::StreamHandle stream,
                      int uncaughtWhenHeld, Release&& release) {
    ReleaseSteps steps(uncaughtWhenHeld);
    if (stream != nullptr) steps([&] { redirects.Close(stream); });
    release(steps);
    steps.Finish();
}

// The most one Read or Write can carry: its count is a signed 32-bit number.
inline constexpr std::uint64_t kMaxTransfer = std::numeric_limits<std::int32_t>::max();

// Reads count bytes; true when all arrived.
inline bool ReadExact(Interfaces::KernelCodecsRedirects& redirects, Interfaces::StreamHandle h,
                      void* destination, std::int32_t count) {
    return redirects.Read(h, destination, count) == static_cast<std::uint32_t>(count);
}

// Reads a run of any length, in one Read unless it is over 2 GiB. Returns the bytes delivered.
inline std::uint64_t ReadRun(Interfaces::KernelCodecsRedirects& redirects,
                             Interfaces::StreamHandle h, std::uint8_t* destination,
                             std::uint64_t count) {
    std::uint64_t done = 0;
    for (;;) {
        const std::uint64_t part = count - done < kMaxTransfer ? count - done : kMaxTransfer;
        std::uint64_t got = redirects.Read(h, destination + done, static_cast<std::int32_t>(part));
        if (got > part) got = part;  // never trust a host's count beyond what was asked
        done += got;
        if (got < part || done == count) return done;
    }
}

// Writes a run of any length, in one Write unless it is over 2 GiB. False on a short write.
inline bool WriteRun(Interfaces::KernelCodecsRedirects& redirects, Interfaces::StreamHandle h,
                     const std::uint8_t* source, std::uint64_t count) {
    std::uint64_t done = 0;
    do {
        const std::uint64_t part = count - done < kMaxTransfer ? count - done : kMaxTransfer;
        if (redirects.Write(h, source + done, static_cast<std::int32_t>(part)) < part) return false;
        done += part;
    } while (done < count);
    return true;
}

// The workers' heap buffers: zeroed when taken, freed with their owner.
using Buffer = std::unique_ptr<std::uint8_t[]>;

inline Buffer AllocateZeroed(std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) return {};
    return Buffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]());
}

}  // namespace Tessarine::Kernel::Codecs::Sct
