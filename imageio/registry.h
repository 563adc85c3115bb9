// The formats this library reads and writes, a row each: the names and first bytes that tell
// it, the channels it takes, its reader and its writer. Whatever lists formats (a tool's help,
// the names it takes for a format, its choice by extension, the names a walk takes) reads the
// rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "imageio/image_io.h"

namespace Tessarine::ImageIo {

// A set of channel counts: bit n for n channels.
using ChannelKinds = unsigned;
inline constexpr ChannelKinds kGrey = 1u << 1;
inline constexpr ChannelKinds kGreyAlpha = 1u << 2;
inline constexpr ChannelKinds kRgb = 1u << 3;
inline constexpr ChannelKinds kRgba = 1u << 4;
inline constexpr ChannelKinds kAnyChannels = kGrey | kGreyAlpha | kRgb | kRgba;

constexpr bool Takes(ChannelKinds kinds, int channels) {
    return channels >= 1 && channels <= 4 && (kinds >> channels & 1u) != 0;
}

// Reads from just behind `signature`, the first bytes of the file, which the row's
// isSignature recognised. Null with `error` set when the header is refused.
using OpenReaderFn = std::unique_ptr<ImageReader> (*)(std::FILE* file,
                                                      std::span<const std::uint8_t> signature,
                                                      std::string& error,
                                                      const ReaderOptions& options);
using MakeWriterFn = std::unique_ptr<ImageWriter> (*)(std::FILE* file);

struct FormatRow {
    const char* name;  // for people: "TIFF"
    // In lower case, without the dot: what names the format, given alone or ending a file's
    // name. The first is the one an output gets.
    std::span<const char* const> extensions;
    std::size_t signatureBytes;  // the first bytes that tell it
    bool (*isSignature)(const std::uint8_t* bytes, std::size_t count);
    ChannelKinds reads;
    ChannelKinds writes;  // none for a format read only
    OpenReaderFn open;
    MakeWriterFn make;  // null for a format read only
    // Four channels taken as CMYK ink amounts (ImageShape::cmyk).
    bool readsCmyk = false;
    bool writesCmyk = false;
};

// Every row, in the order lists show them.
std::span<const FormatRow> Formats();

// A format, as a row of the registry.
class ImageFormat {
public:
    explicit constexpr ImageFormat(const FormatRow& row) : row_(&row) {}
    const FormatRow& row() const { return *row_; }
    friend bool operator==(ImageFormat a, ImageFormat b) { return a.row_ == b.row_; }

private:
    const FormatRow* row_;
};

// The format an output is written in, by the file name's extension or by a name given on the
// command line, case-insensitive; none for any other, or for a format read only.
std::optional<ImageFormat> FormatFromExtension(std::string_view path);
std::optional<ImageFormat> FormatFromName(std::string_view name);
const char* FormatName(ImageFormat format);
// ".png": the extension an output in that format gets.
std::string ExtensionOf(ImageFormat format);
// Whether the file name's extension is that of a format read, as a walk takes files.
bool NamesReadFormat(std::string_view path);

// The channels an image of `channels` is written with in `format`: the same, or, where the
// format has no grey, colour; none where it would lose colour or alpha.
std::optional<int> ChannelsWritten(ImageFormat format, int channels);

// Whether the format reads, or writes, CMYK as ink amounts, not converted.
bool ReadsCmyk(ImageFormat format);
bool WritesCmyk(ImageFormat format);

// For messages: the formats read or written, shown as names ("PNG"), as a choice of format
// ("png"), each first extension (".png") or all of them (".tif, .tiff"); `channels`
// other than 0 keeps the formats that write that many.
enum class Role { Read, Written };
enum class Shown { Name, Choice, Extension, Extensions };
std::string FormatList(Role role, Shown shown, int channels = 0);
// "a, b or c".
std::string JoinAsList(std::span<const std::string> items);

// Reads the header of any format read, told by its signature. The file stays the caller's and
// must outlive the reader. Null with `error` set if it is none of them, its header is malformed
// or it needs more memory than `options` allow.
std::unique_ptr<ImageReader> OpenImageReader(std::FILE* file, std::string& error,
                                             const ReaderOptions& options = {});

// The file stays the caller's and must outlive the writer. Null for a format read only.
std::unique_ptr<ImageWriter> MakeImageWriter(ImageFormat format, std::FILE* file);

}  // namespace Tessarine::ImageIo
