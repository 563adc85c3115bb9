// Format choice by extension for writing and by signature for reading.
#include "imageio/image_io.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "imageio/png/png_io.h"
#include "imageio/pnm/pnm.h"
#include "imageio/tiff/tiff_io.h"

namespace Tessarine::ImageIo {

namespace {

struct FormatEntry {
    ImageFormat format;
    const char* name;  // as -f takes it; the extension is the same with a dot
    const char* title;
};
constexpr FormatEntry kFormats[] = {
    {ImageFormat::Png, "png", "PNG"},   {ImageFormat::Ppm, "ppm", "PPM"},
    {ImageFormat::Pgm, "pgm", "PGM"},   {ImageFormat::Pam, "pam", "PAM"},
    {ImageFormat::Tiff, "tif", "TIFF"}, {ImageFormat::Tiff, "tiff", "TIFF"},
};

std::string Lower(std::string_view text) {
    std::string lower;
    for (const char c : text)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower;
}

}  // namespace

std::optional<ImageFormat> FormatFromExtension(std::string_view path) {
    const auto dot = path.find_last_of("./");
    if (dot == std::string_view::npos || path[dot] != '.') return std::nullopt;
    return FormatFromName(path.substr(dot + 1));
}

std::optional<ImageFormat> FormatFromName(std::string_view name) {
    const std::string lower = Lower(name);
    for (const FormatEntry& entry : kFormats)
        if (lower == entry.name) return entry.format;
    return std::nullopt;
}

const char* FormatName(ImageFormat format) {
    for (const FormatEntry& entry : kFormats)
        if (entry.format == format) return entry.title;
    return "?";
}

const char* ExtensionOf(ImageFormat format) {
    switch (format) {
    case ImageFormat::Png: return ".png";
    case ImageFormat::Ppm: return ".ppm";
    case ImageFormat::Pgm: return ".pgm";
    case ImageFormat::Pam: return ".pam";
    case ImageFormat::Tiff: return ".tif";
    }
    return "";
}

std::unique_ptr<ImageReader> OpenImageReader(std::FILE* file, std::string& error,
                                             const ReaderOptions& options) {
    // Each format is told by its first bytes: two for Netpbm ("P" and a digit), four for
    // TIFF, eight for PNG.
    std::uint8_t signature[8] = {};
    std::size_t got = std::fread(signature, 1, 2, file);
    if (got == 2 && IsPnmSignature(signature, got))
        return OpenPnmReader(file, static_cast<char>(signature[1]), error);
    if (got == 2) got += std::fread(signature + 2, 1, 2, file);
    if (got == 4 && IsTiffSignature(signature, got))
        return OpenTiffReader(file, signature, got, error, options);
    if (got == 4) got += std::fread(signature + 4, 1, 4, file);
    if (got == 8 && IsPngSignature(signature, got)) return OpenPngReader(file, error, options);
    error = "not a PNG, PBM, PGM, PPM, PAM or TIFF image";
    return nullptr;
}

std::unique_ptr<ImageWriter> MakeImageWriter(ImageFormat format, std::FILE* file) {
    if (format == ImageFormat::Png) return MakePngWriter(file);
    if (format == ImageFormat::Tiff) return MakeTiffWriter(file);
    return MakePnmWriter(format, file);
}

// 1.5 GiB, 512 KiB, 100 bytes.
std::string ByteCount(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string number = text;
    if (number.ends_with(".0")) number.resize(number.size() - 2);
    return number + " " + kUnits[unit];
}

}  // namespace Tessarine::ImageIo
