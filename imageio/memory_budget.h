// The memory that inputs read at once may hold between them beyond their rows: a batch shares one
// budget among its conversions, so that -j N does not multiply --max-memory by N.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Tessarine::ImageIo {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t total) : total_(total) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Bytes held until the reservation ends; empty when nothing is held.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation() { Release(); }
        void Release();
        std::uint64_t bytes() const { return bytes_; }

    private:
        friend class MemoryBudget;
        Reservation(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    std::uint64_t total() const { return total_; }
    // Waits until `bytes` are free and takes them. False at once when `bytes` is over the whole
    // budget, which no wait would give. A caller reserves once and holds no other reservation
    // while it waits, so that every wait ends.
    bool Reserve(std::uint64_t bytes, Reservation& reservation);
    // As Reserve, without waiting: false when the bytes are not free now.
    bool TryReserve(std::uint64_t bytes, Reservation& reservation);

private:
    void Give(std::uint64_t bytes);

    const std::uint64_t total_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t used_ = 0;  // under mutex_
};

}  // namespace Tessarine::ImageIo
