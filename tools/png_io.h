// PNG through libpng, read and written a row at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "tools/image_io.h"

namespace Sctool {

// Reads from just behind the 8-byte signature, which the caller consumed and checked. An
// interlaced image is read whole on
// the first row, since its rows only come together in the last pass.
std::unique_ptr<ImageReader> OpenPngReader(std::FILE* file, std::string& error);

std::unique_ptr<ImageWriter> MakePngWriter(std::FILE* file);

}  // namespace Sctool
