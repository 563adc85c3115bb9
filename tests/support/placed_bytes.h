// Line buffers for the tests of the line shuffles: bytes that follow no period of the vector
// widths, placed at any offset from a 64-byte boundary and fenced by guard bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace SctTest {

// Lengths below, at and past one and several vector steps (16 and 32 samples), odd ones most.
inline constexpr std::size_t kCounts[] = {0,  1,  2,  3,  7,  15, 16, 17, 31,
                                          32, 33, 47, 63, 64, 65, 95, 97, 1001};
// Start offsets of each buffer from a 64-byte boundary.
inline constexpr std::size_t kOffsets[] = {0, 1, 3, 7, 16, 31};

inline constexpr std::uint8_t kGuard = 0xA5;
inline constexpr std::size_t kSlack = 64;  // guard bytes behind every output

// Bytes whose values follow no period of the vector widths.
inline std::vector<std::uint8_t> Samples(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t state = 2654435761u * (seed + 1);
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// A buffer whose data starts `offset` bytes past a 64-byte boundary, filled with guards.
class Placed {
public:
    Placed(std::size_t size, std::size_t offset) : storage_(size + offset + 64 + kSlack, kGuard) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
        start_ = (64 - address % 64) % 64 + offset;
        size_ = size;
    }
    Placed(const std::vector<std::uint8_t>& contents, std::size_t offset)
        : Placed(contents.size(), offset) {
        std::copy(contents.begin(), contents.end(), data());
    }
    std::uint8_t* data() { return storage_.data() + start_; }
    std::vector<std::uint8_t> contents() const {
        return std::vector<std::uint8_t>(storage_.begin() + start_,
                                         storage_.begin() + start_ + size_);
    }
    // Nothing was written before the start or past the end.
    bool guardsIntact() const {
        for (std::size_t i = 0; i < storage_.size(); ++i)
            if ((i < start_ || i >= start_ + size_) && storage_[i] != kGuard) return false;
        return true;
    }

private:
    std::vector<std::uint8_t> storage_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

inline std::string Where(const char* variant, std::size_t count, std::size_t offset) {
    return std::string(variant) + ", " + std::to_string(count) + " pixels, offset " +
           std::to_string(offset);
}

}  // namespace SctTest
