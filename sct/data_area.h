// The data area's rule: whether its runs carry pad bytes, how long a line is, and how much of
// the image a data area of a given length holds.
#pragma once

#include <cstdint>

namespace Tessarine::Kernel::Codecs::Sct {

// Which layout a data area's length fits. The codec looks at the length only to tell "exactly
// unpadded" from "anything else"; a host may look further before it asks the codec.
enum class Layout : std::uint8_t {
    Unpadded,   // exactly lines x pixels x separations bytes
    Padded,     // exactly lines x (pixels + 1) x separations, or one byte less: the final pad
    Ambiguous,  // longer than unpadded but neither: stray bytes, or a padded image cut short
    Short,      // shorter than unpadded: lines are missing in either layout
};

// "unpadded", "padded", "ambiguous" or "short".
const char* LayoutName(Layout layout);

// The length's fit, with the sizes of both layouts, exact for any 32-bit counts.
struct LayoutFit {
    Layout layout = Layout::Unpadded;
    std::uint64_t unpaddedBytes = 0;  // saturated at the 64-bit maximum
    std::uint64_t paddedBytes = 0;
    // Bytes behind a complete unpadded image when the layout is ambiguous; 0 otherwise.
    std::uint64_t strayBytes = 0;
};

// A negative length (a header cut short) is short.
LayoutFit FitLayout(std::int64_t dataBytes, std::uint32_t lines, std::uint32_t pixels,
                    std::uint8_t separations);

// The layout a reader takes a data area to have, and what of the image it holds.
struct DataArea {
    std::int64_t bytes = 0;          // its length: the stream's length less the header
    std::int32_t pad = 0;            // pad bytes behind every separation run, 0 or 1
    std::uint64_t runBytes = 0;      // one separation run, its pad byte included
    std::uint64_t lineBytes = 0;     // one line: a run per separation
    std::uint64_t impliedBytes = 0;  // what the header's lines take in this layout
    std::int64_t wholeLines = 0;     // lines of which every byte is present
    std::int64_t linesPresent = 0;   // lines of which every sample is present
    bool complete = true;            // every sample of every line is present
};

// Pad bytes follow every run exactly when the data area is not lines x pixels x separations
// bytes long; the product is exact, whatever its size.
std::int32_t PadCount(std::int64_t dataBytes, std::int64_t lines, std::int64_t pixels,
                      std::int32_t separations);

// The data area of `dataBytes` bytes behind a header of those counts. A line count of 0 or less
// means no lines; pixels must be 0 or more. The last line's final pad byte carries no sample, so
// a padded data area that lacks only that byte is complete.
DataArea DescribeDataArea(std::int64_t dataBytes, std::int64_t lines, std::int64_t pixels,
                          std::int32_t separations);
// The same data area read with `pad` (0 or 1) pad bytes behind every run, whatever its length.
DataArea DescribeDataAreaAs(std::int64_t dataBytes, std::int64_t lines, std::int64_t pixels,
                            std::int32_t separations, std::int32_t pad);

}  // namespace Tessarine::Kernel::Codecs::Sct
