// Format choice by extension for writing and by signature for reading.
#include "tools/image_io.h"

#include <png.h>

#include <cctype>
#include <string>

#include "tools/png_io.h"
#include "tools/pnm.h"

namespace Sctool {

std::optional<ImageFormat> FormatFromExtension(std::string_view path) {
    // If a slash is found last, any dot belongs to a directory, so "a.png/b" has no format. Just
    // the part after the last dot counts, in any case: "x.tar.PPM" gives Ppm.
    const auto dot = path.find_last_of("./");
    if (dot == std::string_view::npos || path[dot] != '.') return std::nullopt;
    std::string extension;
    for (const char c : path.substr(dot + 1))
        extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (extension == "png") return ImageFormat::Png;
    if (extension == "ppm") return ImageFormat::Ppm;
    if (extension == "pgm") return ImageFormat::Pgm;
    if (extension == "pam") return ImageFormat::Pam;
    return std::nullopt;
}

const char* FormatName(ImageFormat format) {
    switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Ppm: return "PPM";
    case ImageFormat::Pgm: return "PGM";
    case ImageFormat::Pam: return "PAM";
    }
    return "?";
}

std::unique_ptr<ImageReader> OpenImageReader(std::FILE* file, std::string& error,
                                             const ReaderOptions& options) {
    png_byte signature[8] = {};
    // Two bytes are enough to tell the Netpbm formats apart. The stream is not rewound:
    // OpenPnmReader takes over after byte 2 and is handed the digit, OpenPngReader after byte 8.
    // The file must therefore be at its start on entry.
    const std::size_t got = std::fread(signature, 1, 2, file);
    if (got == 2 && signature[0] == 'P' && signature[1] >= '5' && signature[1] <= '7')
        return OpenPnmReader(file, static_cast<char>(signature[1]), error);
    if (got == 2 && signature[0] == 'P' && signature[1] >= '1' && signature[1] <= '4') {
        error = "plain (ASCII) Netpbm images are not supported, only binary PGM, PPM and PAM";
        return nullptr;
    }
    // The other six bytes are read here because a PNG signature has eight; a file shorter than
    // that falls through to the error below.
    if (got == 2 && std::fread(signature + 2, 1, 6, file) == 6 &&
        png_sig_cmp(signature, 0, sizeof signature) == 0)
        return OpenPngReader(file, error, options);
    error = "not a PNG, PGM, PPM or PAM image";
    return nullptr;
}

std::unique_ptr<ImageWriter> MakeImageWriter(ImageFormat format, std::FILE* file) {
    if (format == ImageFormat::Png) return MakePngWriter(file);
    return MakePnmWriter(format, file);
}

}  // namespace Sctool
