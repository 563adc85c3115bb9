// The rows. A format is added here and in a folder of its own, with its reader and writer.
#include "imageio/registry.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "imageio/png/png_io.h"
#include "imageio/pnm/pnm.h"
#include "imageio/tiff/tiff_io.h"

namespace Tessarine::ImageIo {
namespace {

// Keeps the table of image formats and answers questions from it: which format a name means, which
// channels it writes, how to list formats in a message, and which reader or writer to create.
// Reading and writing choose differently: OpenImageReader goes by a file's first bytes, whatever
// its name, while FormatFromName looks up an extension and yields only formats that can be
// written. MakeImageWriter then takes such a format. The table is constant, so the functions share
// no changing state.
constexpr const char* kPng[] = {"png"};
constexpr const char* kPbm[] = {"pbm", "pnm"};  // .pnm: any Netpbm image, told by its magic
constexpr const char* kPpm[] = {"ppm"};
constexpr const char* kPgm[] = {"pgm"};
constexpr const char* kPam[] = {"pam"};
constexpr const char* kTiff[] = {"tif", "tiff"};

// The order matters: it is the order of the names in messages, and among signatures of equal
// length the first match wins. A null `make` marks a format as read only, as for PBM.
constexpr FormatRow kRows[] = {
    {"PNG", kPng, 8, IsPngSignature, kAnyChannels, kAnyChannels, OpenPngReader,
     [](std::FILE* file) { return MakePngWriter(file); }},
    {"PBM", kPbm, 2, IsPbmSignature, kGrey, 0, OpenPnmReader, nullptr},
    {"PPM", kPpm, 2, IsPpmSignature, kRgb, kRgb, OpenPnmReader, MakePpmWriter},
    {"PGM", kPgm, 2, IsPgmSignature, kGrey, kGrey, OpenPnmReader, MakePgmWriter},
    {"PAM", kPam, 2, IsPamSignature, kAnyChannels, kAnyChannels, OpenPnmReader, MakePamWriter, true,
     true},
    {"TIFF", kTiff, 4, IsTiffSignature, kGrey | kRgb, kGrey | kRgb, OpenTiffReader, MakeTiffWriter,
     true, true},
};

// Computed from the rows, so the buffer in OpenImageReader grows with a longer signature; now it
// is 8, for PNG.
constexpr std::size_t kLongestSignature = [] {
    std::size_t longest = 0;
    for (const FormatRow& row : kRows) longest = std::max(longest, row.signatureBytes);
    return longest;
}();

std::string Lower(std::string_view text) {
    std::string lower;
    for (const char c : text)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower;
}

bool Writes(const FormatRow& row) { return row.make != nullptr && row.writes != 0; }

// Ignores case. With `written` set, read-only rows are passed over, so "pnm" finds the PBM row for
// reading but nothing for writing.
const FormatRow* RowNamed(std::string_view name, bool written) {
    const std::string lower = Lower(name);
    for (const FormatRow& row : kRows) {
        if (written && !Writes(row)) continue;
        for (const char* extension : row.extensions)
            if (lower == extension) return &row;
    }
    return nullptr;
}

// The extension of a file name without its dot; none when the last part has no dot.
std::optional<std::string_view> ExtensionPart(std::string_view path) {
    // Searching for the slash too keeps a dot in a folder name out: "scans.v2/page" stops at the
    // slash and has no extension, while "a.b.PNG" gives "PNG". A name that ends in a dot gives an
    // empty extension, which matches no row.
    const auto dot = path.find_last_of("./");
    if (dot == std::string_view::npos || path[dot] != '.') return std::nullopt;
    return path.substr(dot + 1);
}

}  // namespace

std::span<const FormatRow> Formats() { return kRows; }

std::optional<ImageFormat> FormatFromExtension(std::string_view path) {
    const auto extension = ExtensionPart(path);
    if (!extension) return std::nullopt;
    return FormatFromName(*extension);
}

std::optional<ImageFormat> FormatFromName(std::string_view name) {
    const FormatRow* row = RowNamed(name, true);
    if (row == nullptr) return std::nullopt;
    return ImageFormat(*row);
}

const char* FormatName(ImageFormat format) { return format.row().name; }

std::string ExtensionOf(ImageFormat format) {
    // The first extension in a row is the one used for new names, so TIFF gives ".tif".
    return std::string(".") + format.row().extensions.front();
}

// Unlike FormatFromExtension, also accepts formats that can only be read, such as ".pbm".
bool NamesReadFormat(std::string_view path) {
    const auto extension = ExtensionPart(path);
    return extension && RowNamed(*extension, false) != nullptr;
}

std::optional<int> ChannelsWritten(ImageFormat format, int channels) {
    const ChannelKinds writes = format.row().writes;
    // The count is kept if the format takes it. Otherwise 1 becomes 3 and 2 becomes 4, if the
    // format takes that; 3 and 4 are not reduced.
    if (Takes(writes, channels)) return channels;
    // Grey goes as colour, keeping its alpha; nothing goes the other way.
    if ((channels == 1 || channels == 2) && Takes(writes, channels + 2)) return channels + 2;
    return std::nullopt;
}

bool ReadsCmyk(ImageFormat format) { return format.row().readsCmyk; }
bool WritesCmyk(ImageFormat format) { return format.row().writesCmyk && Writes(format.row()); }

std::string JoinAsList(std::span<const std::string> items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Three items give "a, b or c", two give "a or b", and one stands alone; no items give an
        // empty text.
        if (i > 0) text += i + 1 == items.size() ? " or " : ", ";
        text += items[i];
    }
    return text;
}

std::string FormatList(Role role, Shown shown, int channels) {
    std::vector<std::string> items;
    for (const FormatRow& row : kRows) {
        const bool taken = role == Role::Read ? row.open != nullptr : Writes(row);
        if (!taken || (channels != 0 && !Takes(row.writes, channels))) continue;
        switch (shown) {
        case Shown::Name: items.emplace_back(row.name); break;
        case Shown::Choice: items.emplace_back(row.extensions.front()); break;
        case Shown::Extension: items.push_back(std::string(".") + row.extensions.front()); break;
        // One row can add several items here, as TIFF does with ".tif" and ".tiff".
        case Shown::Extensions:
            for (const char* extension : row.extensions)
                items.push_back(std::string(".") + extension);
            break;
        }
    }
    return JoinAsList(items);
}

std::unique_ptr<ImageReader> OpenImageReader(std::FILE* file, std::string& error,
                                             const ReaderOptions& options) {
    // The first bytes are read as the shortest signature not yet asked needs them, so a file
    // shorter than a long signature can still be told by a short one.
    std::uint8_t bytes[kLongestSignature] = {};
    std::size_t got = 0;
    for (;;) {
        // Finds the shortest signature longer than what has been read. With the present rows the
        // rounds ask for 2, 4 and 8 bytes, and 0 means that no longer one is left.
        std::size_t want = 0;
        for (const FormatRow& row : kRows)
            if (row.signatureBytes > got && (want == 0 || row.signatureBytes < want))
                want = row.signatureBytes;
        if (want == 0) break;
        got += std::fread(bytes + got, 1, want - got, file);
        // The file is too short for this signature and so for the longer ones; the shorter ones
        // have already been tried.
        if (got < want) break;
        // Only signatures of exactly this length are tested, so the stream stands right behind the
        // signature when the reader takes over, and nothing has to be rewound.
        for (const FormatRow& row : kRows) {
            if (row.signatureBytes == want && row.open != nullptr && row.isSignature(bytes, want))
                return row.open(file, std::span<const std::uint8_t>(bytes, want), error, options);
        }
    }
    error = "not a " + FormatList(Role::Read, Shown::Name) + " image";
    return nullptr;
}

std::unique_ptr<ImageWriter> MakeImageWriter(ImageFormat format, std::FILE* file) {
    // Null for a read-only format, so the caller has to check the result.
    if (format.row().make == nullptr) return nullptr;
    return format.row().make(file);
}

}  // namespace Tessarine::ImageIo
