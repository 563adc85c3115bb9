// The PNG filters the writer chooses among, all four computed in one pass over a row, with the
// sums libpng's heuristic compares; SSE2 loops where the processor has them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessarine::ImageIo::Png {

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The rows a row becomes under the four predicting filters, and the magnitude sums of these
// and of the row itself.
struct Filtered {
    std::uint8_t* rows[4];  // Sub, Up, Average, Paeth
    std::uint64_t sums[5] = {};
};

// All four filters in one pass over the row, `bpp` bytes a pixel; f.sums[0] is the row's own.
void FilterEvery(const std::uint8_t* row, const std::uint8_t* above, std::size_t count,
                 std::size_t bpp, Filtered& f);

// The Up filter alone.
void FilterUp(const std::uint8_t* row, const std::uint8_t* above, std::size_t count,
              std::uint8_t* out);

}  // namespace Tessarine::ImageIo::Png
