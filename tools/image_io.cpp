// Format choice by extension for writing and by signature for reading.
#include "tools/image_io.h"

#include <png.h>

#include <cctype>
#include <string>

#include "tools/png_io.h"
#include "tools/pnm.h"
#include "tools/tiff_io.h"

namespace Sctool {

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

std::unique_ptr<ImageReader> OpenImageReader(std::FILE* file, std::string& error) {
    png_byte signature[8] = {};
    const std::size_t got = std::fread(signature, 1, 2, file);
    if (got == 2 && signature[0] == 'P' && signature[1] >= '5' && signature[1] <= '7')
        return OpenPnmReader(file, static_cast<char>(signature[1]), error);
    if (got == 2 && signature[0] == 'P' && signature[1] >= '1' && signature[1] <= '4') {
        error = "plain (ASCII) Netpbm images are not supported, only binary PGM, PPM and PAM";
        return nullptr;
    }
    // Both byte orders of TIFF begin with a doubled letter, and PNG with byte 0x89.
    if (got == 2 && signature[0] == signature[1]) {
        if (std::fread(signature + 2, 1, 2, file) == 2 && IsTiffSignature(signature, 4))
            return OpenTiffReader(file, signature, 4, error);
    } else if (got == 2 && std::fread(signature + 2, 1, 6, file) == 6 &&
               png_sig_cmp(signature, 0, sizeof signature) == 0) {
        return OpenPngReader(file, error);
    }
    error = "not a PNG, PGM, PPM, PAM or TIFF image";
    return nullptr;
}

std::unique_ptr<ImageWriter> MakeImageWriter(ImageFormat format, std::FILE* file) {
    if (format == ImageFormat::Png) return MakePngWriter(file);
    if (format == ImageFormat::Tiff) return MakeTiffWriter(file);
    return MakePnmWriter(format, file);
}

}  // namespace Sctool
