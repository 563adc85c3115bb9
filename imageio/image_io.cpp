// What the readers and writers share.
#include "imageio/image_io.h"

#include <cstdio>
#include <string>

namespace Tessarine::ImageIo {

// 1.5 GiB, 512 KiB, 100 bytes.
std::string ByteCount(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // The unit < 5 test keeps the index inside kUnits, whose last entry is EiB.
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string number = text;
    // The text has one decimal, and a zero one is cut: 1536 bytes give "1.5 KiB", while 2048 give
    // "2.0" and so "2 KiB".
    if (number.ends_with(".0")) number.resize(number.size() - 2);
    return number + " " + kUnits[unit];
}

}  // namespace Tessarine::ImageIo
