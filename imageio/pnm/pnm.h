// Netpbm images: binary PGM (P5), PPM (P6) and PAM (P7), read and written a row at a time, and
// binary PBM (P4), read only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "imageio/image_io.h"

namespace Tessarine::ImageIo {

// "P" and a digit from 1 to 7: a Netpbm image, binary (4 to 7) or plain (1 to 3).
bool IsPnmSignature(const std::uint8_t* bytes, std::size_t count);

// Reads from just behind the two-byte magic ("P4" to "P7"), which the caller consumed;
// the plain kinds are refused.
std::unique_ptr<ImageReader> OpenPnmReader(std::FILE* file, char kind, std::string& error);

std::unique_ptr<ImageWriter> MakePnmWriter(ImageFormat format, std::FILE* file);

}  // namespace Tessarine::ImageIo
