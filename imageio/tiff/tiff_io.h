// TIFF through libtiff, read a strip (or a row of tiles) at a time and written a strip at a
// time, over the caller's FILE* whether or not it can seek.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "imageio/image_io.h"

namespace Tessarine::ImageIo {

// The first four bytes of a TIFF or BigTIFF file, in either byte order.
bool IsTiffSignature(const std::uint8_t* bytes, std::size_t count);

// Reads from just behind `signature`, the first bytes of the file, which the caller already
// read and recognised with IsTiffSignature. Only the first image of the file is read. Its
// buffers (a strip or a row of tiles, or the whole file when it cannot seek) are held within
// options.maxMemory.
std::unique_ptr<ImageReader> OpenTiffReader(std::FILE* file,
                                            std::span<const std::uint8_t> signature,
                                            std::string& error, const ReaderOptions& options);

// 8-bit grey, RGB or CMYK (separated, ink set CMYK) only. A file that cannot seek (a pipe) gets the
// image through a temporary file, copied to it by Finish.
std::unique_ptr<ImageWriter> MakeTiffWriter(std::FILE* file);

}  // namespace Tessarine::ImageIo
