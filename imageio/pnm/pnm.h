// Netpbm images: binary PGM (P5), PPM (P6) and PAM (P7), read and written a row at a time, and
// binary PBM (P4), read only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "imageio/image_io.h"

namespace Tessarine::ImageIo {

// "P" and the kind's digit, binary or plain: P4 or P1, P5 or P2, P6 or P3, P7.
bool IsPbmSignature(const std::uint8_t* bytes, std::size_t count);
bool IsPgmSignature(const std::uint8_t* bytes, std::size_t count);
bool IsPpmSignature(const std::uint8_t* bytes, std::size_t count);
bool IsPamSignature(const std::uint8_t* bytes, std::size_t count);

// Reads from just behind the two-byte magic, which the caller consumed; the plain kinds are
// refused.
std::unique_ptr<ImageReader> OpenPnmReader(std::FILE* file, std::span<const std::uint8_t> signature,
                                           std::string& error, const ReaderOptions& options);

std::unique_ptr<ImageWriter> MakePgmWriter(std::FILE* file);
std::unique_ptr<ImageWriter> MakePpmWriter(std::FILE* file);
std::unique_ptr<ImageWriter> MakePamWriter(std::FILE* file);

}  // namespace Tessarine::ImageIo
