// Ink amounts to sRGB through a CMYK profile. LittleCMS evaluates the profile once, on a grid;
// lines are then interpolated from the grid, several times faster than a transform per pixel
// and without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tessarine::ColorConversion {

class ManagedCmyk {
public:
    // Grid nodes per ink axis: every 16th amount and 255.
    static constexpr int kNodes = 17;

    // The transform for `path`, made once per process and shared; null with `error` set when
    // the file is not a CMYK profile LittleCMS can use.
    static std::shared_ptr<const ManagedCmyk> For(const std::string& path, std::string& error);

    // count pixels of yellow, magenta, cyan, black to blue, green, red, 255. The destination may
    // be the source.
    void Convert(const std::uint8_t* source, std::uint8_t* destination, std::size_t count) const;

    // The versions Convert chooses between, the same to the bit; for the tests.
    void ConvertScalar(const std::uint8_t* source, std::uint8_t* destination,
                       std::size_t count) const;
    void ConvertAvx2(const std::uint8_t* source, std::uint8_t* destination,
                     std::size_t count) const;
    static bool HasAvx2();

    // Builds from the profile's bytes in memory; for hosts that carry their own.
    static std::shared_ptr<const ManagedCmyk> FromMemory(const void* profile, std::size_t size,
                                                         std::string& error);

private:
    // Opens the profile in a LittleCMS context; null when it cannot.
    using Opener = std::function<void*(void* context)>;
    static std::shared_ptr<const ManagedCmyk> Make(const Opener& open, std::string& error);
    ManagedCmyk() = default;
    bool Build(void* context, void* profile, std::string& error);

    // Node (c, m, y, k) holds blue, green and red in its low three bytes, c slowest.
    std::vector<std::uint32_t> nodes_;
};

}  // namespace Tessarine::ColorConversion
