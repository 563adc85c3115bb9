// Netpbm images: binary PGM (P5), PPM (P6) and PAM (P7), read and written a row at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "tools/image_io.h"

namespace Sctool {

// Reads from just behind the two-byte magic ("P5", "P6" or "P7"), which the caller consumed.
std::unique_ptr<ImageReader> OpenPnmReader(std::FILE* file, char kind, std::string& error);

std::unique_ptr<ImageWriter> MakePnmWriter(ImageFormat format, std::FILE* file);

}  // namespace Sctool
