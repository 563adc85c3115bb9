// PNG: read a row at a time through libpng, and written a row at a time by an encoder that
// filters and deflates blocks of rows on several threads into one zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "imageio/image_io.h"

namespace Tessarine::ImageIo {

// The 8-byte signature of every PNG file.
bool IsPngSignature(const std::uint8_t* bytes, std::size_t count);

// Reads from just behind the 8-byte signature, which the caller consumed and checked. An
// interlaced image is read whole on the first row, since its rows only come together in the
// last pass; one whose rows need more than options.maxMemory bytes is refused at once.
std::unique_ptr<ImageReader> OpenPngReader(std::FILE* file, std::span<const std::uint8_t> signature,
                                           std::string& error, const ReaderOptions& options);

// How the writer shares out its work, and which filter it uses; zeros and -1 leave the choice
// to it.
struct PngWriterTuning {
    int threads = 0;              // the hardware's threads, at most 8
    std::uint32_t blockRows = 0;  // rows in a block deflated on its own: about 256 KiB of them
    int filter = -1;  // every row under this filter type, 0 to 4; or as the level chooses
};

std::unique_ptr<ImageWriter> MakePngWriter(std::FILE* file, const PngWriterTuning& tuning = {});

}  // namespace Tessarine::ImageIo
