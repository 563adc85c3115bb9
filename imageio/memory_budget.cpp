/*
 * Lends bytes out of a fixed total and can block a caller until enough are free. Both ways of
 * reserving add to used_ under the mutex and hand back a Reservation, whose release returns the
 * bytes through Give and wakes the waiters.
 */
#include "imageio/memory_budget.h"

#include <utility>

namespace Tessarine::ImageIo {

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        Release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void MemoryBudget::Reservation::Release() {
    if (budget_ != nullptr) budget_->Give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

bool MemoryBudget::Reserve(std::uint64_t bytes, Reservation& reservation) {
    if (bytes > total_) return false;
    // Emptied before locking: the assignment below releases its target under the lock, and a Give
    // from there would deadlock on mutex_.
    reservation.Release();
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return total_ - used_ >= bytes; });
    used_ += bytes;
    reservation = Reservation(this, bytes);
    return true;
}

bool MemoryBudget::TryReserve(std::uint64_t bytes, Reservation& reservation) {
    if (bytes > total_) return false;
    reservation.Release();
    const std::lock_guard lock(mutex_);
    if (total_ - used_ < bytes) return false;
    used_ += bytes;
    reservation = Reservation(this, bytes);
    return true;
}

void MemoryBudget::Give(std::uint64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        used_ -= bytes;
    }
    // Waiters want different amounts, so each must recheck; waking one could pick one that still
    // does not fit.
    freed_.notify_all();
}

}  // namespace Tessarine::ImageIo
