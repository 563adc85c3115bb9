// Netpbm headers are white-space separated decimal tokens with "#" comments (P4, P5, P6), or
// keyword lines up to ENDHDR (P7); the raster follows as big-endian samples of 1 or 2 bytes,
// or for P4 as rows of bits packed from the high bit, each row starting on a byte.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "imageio/pnm/pnm.h"

namespace Tessarine::ImageIo {
namespace {

// Turns the header of a binary Netpbm file into an ImageShape and a maximum value, then delivers
// the raster as 8-bit samples, one row a call. OpenPnmReader picks the header parser by the
// magic's digit: OpenClassic reads bare numbers, OpenPam reads keyword lines. Both leave the
// stream on the first raster byte and hand it to a PnmReader, which reads on from there without
// seeking, so nothing else may move the stream between rows. A refused header gives a null reader
// and a text in `error`; a row that fails gives false and a text in error_.
constexpr std::uint32_t kMaxSide = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t kMaxValue = 65535;

bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips white space and comments, then reads a decimal number up to `limit`. Leaves the
// character behind the number unread.
bool ReadHeaderNumber(std::FILE* file, std::uint32_t limit, std::uint32_t& value) {
    int c = std::getc(file);
    // A comment is skipped up to its line end, which the next turn takes as white space. EOF is
    // neither, so it leaves the loop and fails the digit test.
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != '\r' && c != EOF) c = std::getc(file);
        } else if (IsSpace(c)) {
            c = std::getc(file);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') return false;
    std::uint64_t number = 0;
    while (c >= '0' && c <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the number is at most 2147483647 before the next step, and
        // ten times that plus 9 still fits 64 bits.
        if (number > limit) return false;
        c = std::getc(file);
    }
    // OpenClassic checks the character behind the last number as the separator, so it has to go
    // back. Behind the width it may be a "#", which the next call then skips as a comment.
    std::ungetc(c, file);
    value = static_cast<std::uint32_t>(number);
    return true;
}

// One header line of a PAM, without its line end; false at the end of the file.
bool ReadLine(std::FILE* file, std::string& line) {
    line.clear();
    for (int c = std::getc(file); c != '\n'; c = std::getc(file)) {
        // A last line without a line end still counts if it holds at least one character.
        if (c == EOF) return !line.empty();
        if (line.size() > 4096) return false;  // no sane header line is this long
        line.push_back(static_cast<char>(c));
    }
    return true;
}

// Takes the whole text or nothing: "12a", "-1" and an empty value fail and leave `value` as it
// was.
bool ParseNumber(std::string_view text, std::uint32_t limit, std::uint32_t& value) {
    if (text.empty()) return false;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
        if (number > limit) return false;
    }
    value = static_cast<std::uint32_t>(number);
    return true;
}

// The result is a view into the same characters, valid only as long as they are.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Gives one byte a sample whatever the file holds. The source form follows from maxValue alone: 0
// is packed bits, 1 to 255 one byte, 256 to 65535 two bytes.
class PnmReader final : public ImageReader {
public:
    // A maxValue of 0 marks a PBM: one bit a pixel.
    PnmReader(std::FILE* file, const ImageShape& shape, std::uint32_t maxValue, const char* kind)
        : file_(file), maxValue_(maxValue), kind_(kind) {
        shape_ = shape;
        sourceBits_ = maxValue == 0 ? 1 : maxValue > 255 ? 16 : 8;
        // A PBM row is rounded up to whole bytes: 10 pixels take (10 + 7) / 8 = 2 bytes.
        rawBytes_ = maxValue == 0
                        ? static_cast<std::size_t>((std::uint64_t{shape.width} + 7) / 8)
                        : static_cast<std::size_t>(shape.SamplesPerRow() * (sourceBits_ / 8));
        // The table serves one-byte samples with a maximum of 1 to 254; with a maximum of 15,
        // entries 0 to 15 are filled. At 255 samples need no scaling, and two-byte samples are
        // scaled one by one.
        if (maxValue != 0 && maxValue != 255 && maxValue <= 255) {
            for (std::uint32_t v = 0; v <= maxValue; ++v) table8_[v] = ScaleSample(v, maxValue);
        }
    }

    bool ReadRow(std::uint8_t* samples) override {
        const std::size_t count = static_cast<std::size_t>(shape_.SamplesPerRow());
        // The common case reads straight into the caller's row.
        const bool direct = sourceBits_ == 8 && maxValue_ == 255;
        // Allocated for the first row that needs it and reused for the others. The size comes from
        // the header, so a failed allocation is turned into an error text instead of an exception.
        if (!direct && raw_ == nullptr) {
            raw_.reset(new (std::nothrow) std::uint8_t[rawBytes_]);
            if (raw_ == nullptr) {
                error_ = "out of memory for a row of " + std::to_string(rawBytes_) + " bytes";
                return false;
            }
        }
        std::uint8_t* raw = direct ? samples : raw_.get();
        if (std::fread(raw, 1, rawBytes_, file_) != rawBytes_) {
            error_ = std::string(kind_) + " data ends in row " + std::to_string(row_) + " of " +
                     std::to_string(shape_.height);
            return false;
        }
        // Stays 0 for PBM and for direct rows, where no sample can be too high, so the check
        // behind the loops passes.
        std::uint32_t highest = 0;
        // Pixel 10 is in byte 10 >> 3 = 1, shifted down by 7 - (10 & 7) = 5.
        if (sourceBits_ == 1) {
            // PBM's 1 is black; the bits behind the last pixel of a row are padding.
            for (std::size_t i = 0; i < count; ++i)
                samples[i] = (raw[i >> 3] >> (7 - (i & 7)) & 1) != 0 ? 0 : 255;
        } else if (sourceBits_ == 16) {
            for (std::size_t i = 0; i < count; ++i) {
                // High byte first: 0x01 0x02 gives 256 + 2 = 258.
                const std::uint32_t v = std::uint32_t{raw[2 * i]} << 8 | raw[2 * i + 1];
                highest = v > highest ? v : highest;
                // Clamped so that ScaleSample gets no value above the maximum. The row is still
                // refused below, and the error names the unclamped value.
                samples[i] = ScaleSample(v > maxValue_ ? maxValue_ : v, maxValue_);
            }
        } else if (!direct) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t v = raw[i];
                highest = v > highest ? v : highest;
                // The clamp keeps the index within the filled part of the table.
                samples[i] = table8_[v > maxValue_ ? maxValue_ : v];
            }
        }
        // Tested once the whole row is converted, so `samples` has been written even when the row
        // is refused.
        if (highest > maxValue_) {
            error_ = std::string(kind_) + " row " + std::to_string(row_) + " has a sample of " +
                     std::to_string(highest) + ", above the maximum value " +
                     std::to_string(maxValue_);
            return false;
        }
        // Advances only on success, so an error names the failing row, counted from 0.
        ++row_;
        return true;
    }

private:
    // Not closed by this class; it must stay open while rows are read.
    std::FILE* file_;
    std::uint32_t maxValue_;
    // Only the pointer is kept, so the text must outlive the reader; both openers pass string
    // literals.
    const char* kind_;
    std::size_t rawBytes_ = 0;
    std::unique_ptr<std::uint8_t[]> raw_;
    std::uint8_t table8_[256] = {};
    std::uint32_t row_ = 0;
};

const char* ClassicName(char kind) {
    switch (kind) {
    case '1':
    case '4': return "PBM";
    case '2':
    case '5': return "PGM";
    default: return "PPM";
    }
}

std::unique_ptr<ImageReader> OpenClassic(std::FILE* file, char kind, std::string& error) {
    const char* name = ClassicName(kind);
    const bool bitmap = kind == '4';
    std::uint32_t width = 0, height = 0, maxValue = 0;
    // The calls must stay in file order, as each one moves the stream on. A PBM header has no
    // maximum value, so none is read and maxValue stays 0.
    if (!ReadHeaderNumber(file, kMaxSide, width) || !ReadHeaderNumber(file, kMaxSide, height) ||
        (!bitmap && !ReadHeaderNumber(file, kMaxValue, maxValue))) {
        error = std::string("malformed ") + name + " header: " +
                (bitmap ? "width and height must be numbers up to 2147483647"
                        : "width, height and maximum value must be numbers up to 2147483647, "
                          "2147483647 and 65535");
        return nullptr;
    }
    // Exactly one white-space character separates the header from the raster.
    if (!IsSpace(std::getc(file))) {
        error = std::string("malformed ") + name + " header: no white space behind the " +
                (bitmap ? "height" : "maximum value");
        return nullptr;
    }
    // A maximum value of 0 must not get through for PGM or PPM, because PnmReader would take the
    // raster for packed bits.
    if (width == 0 || height == 0 || (!bitmap && maxValue == 0)) {
        error = std::string(name) + " image of " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels" +
                (bitmap ? "" : " with maximum value " + std::to_string(maxValue)) +
                ": nothing to read";
        return nullptr;
    }
    const ImageShape shape{width, height, kind == '6' ? 3 : 1};
    return std::make_unique<PnmReader>(file, shape, maxValue, name);
}

struct TupleType {
    const char* name;
    int depth;
    bool cmyk = false;
};
// By depth alone, the first of that depth: 4 is RGB_ALPHA, not CMYK.
constexpr TupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1}, {"GRAYSCALE", 1}, {"GRAYSCALE_ALPHA", 2},
    {"RGB", 3},           {"RGB_ALPHA", 4}, {"CMYK", 4, true},
};

std::unique_ptr<ImageReader> OpenPam(std::FILE* file, std::string& error) {
    std::uint32_t width = 0, height = 0, depth = 0, maxValue = 0;
    bool haveWidth = false, haveHeight = false, haveDepth = false, haveMax = false;
    bool haveType = false;
    std::string tupleType;
    std::string line;
    // The magic's own line end.
    if (std::getc(file) != '\n') {
        error = "malformed PAM header: \"P7\" is not followed by a line end";
        return nullptr;
    }
    for (;;) {
        if (!ReadLine(file, line)) {
            error = "malformed PAM header: it ends before ENDHDR";
            return nullptr;
        }
        // Trimming also drops the "\r" of a CRLF line end. The view points into `line`, which the
        // next ReadLine overwrites.
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#') continue;
        // ReadLine has consumed the line end behind ENDHDR, so the stream is now on the first
        // raster byte.
        if (text == "ENDHDR") break;
        std::size_t split = 0;
        while (split < text.size() && !IsSpace(static_cast<unsigned char>(text[split]))) ++split;
        const std::string_view key = text.substr(0, split);
        const std::string_view value = Trim(text.substr(split));
        // Points at the flag of the keyword found. It stays null for an unknown keyword, which
        // sets `ok` to false and so returns before the flag is written.
        bool* seen = nullptr;
        bool ok = true;
        if (key == "WIDTH") {
            seen = &haveWidth;
            ok = ParseNumber(value, kMaxSide, width);
        } else if (key == "HEIGHT") {
            seen = &haveHeight;
            ok = ParseNumber(value, kMaxSide, height);
        } else if (key == "DEPTH") {
            seen = &haveDepth;
            ok = ParseNumber(value, 1000, depth);
        } else if (key == "MAXVAL") {
            seen = &haveMax;
            ok = ParseNumber(value, kMaxValue, maxValue);
        } else if (key == "TUPLTYPE") {
            // Netpbm joins repeated TUPLTYPE lines; none of the types read here has two words.
            seen = &haveType;
            // A copy, since `value` is a view into `line`. An empty value counts as given but
            // leaves the choice to the depth.
            tupleType = value;
        } else {
            ok = false;
        }
        // Comes before the value check, so a second WIDTH is reported as a repeat even if its
        // number is bad.
        if (seen != nullptr && *seen) {
            error = "malformed PAM header: " + std::string(key) + " is given twice";
            return nullptr;
        }
        if (!ok) {
            error = "malformed PAM header line \"" + std::string(text) + "\"";
            return nullptr;
        }
        *seen = true;
    }
    if (!haveWidth || !haveHeight || !haveDepth || !haveMax) {
        error = "malformed PAM header: WIDTH, HEIGHT, DEPTH and MAXVAL are all required";
        return nullptr;
    }
    if (tupleType.empty()) {
        // Without a tuple type the depth alone says what the channels are.
        for (const auto& known : kTupleTypes) {
            if (known.depth == static_cast<int>(depth)) {
                tupleType = known.name;
                break;
            }
        }
    }
    const TupleType* type = nullptr;
    for (const auto& known : kTupleTypes) {
        if (tupleType == known.name) type = &known;
    }
    // A depth of 5 without a tuple type also ends here, since no entry has that depth.
    if (type == nullptr) {
        error = "PAM tuple type \"" + tupleType +
                "\" is not supported (GRAYSCALE, GRAYSCALE_ALPHA, RGB, RGB_ALPHA or CMYK)";
        return nullptr;
    }
    // Catches a stated type that contradicts the depth, such as RGB with DEPTH 4, which would make
    // the row size wrong.
    if (static_cast<int>(depth) != type->depth) {
        error = "PAM tuple type " + tupleType + " needs DEPTH " + std::to_string(type->depth) +
                ", not " + std::to_string(depth);
        return nullptr;
    }
    // MAXVAL 0 is refused for the same reason as in OpenClassic: PnmReader reserves it for PBM.
    if (width == 0 || height == 0 || maxValue == 0) {
        error = "PAM image of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels with MAXVAL " + std::to_string(maxValue) + ": nothing to read";
        return nullptr;
    }
    const ImageShape shape{width, height, type->depth, type->cmyk};
    return std::make_unique<PnmReader>(file, shape, maxValue, "PAM");
}

// "P" and the kind's digit, or the digit of its plain (ASCII) form.
bool IsKind(const std::uint8_t* bytes, std::size_t count, char binary) {
    return count >= 2 && bytes[0] == 'P' && (bytes[1] == binary || bytes[1] == binary - 3);
}

}  // namespace

bool IsPbmSignature(const std::uint8_t* bytes, std::size_t count) {
    return IsKind(bytes, count, '4');
}
bool IsPgmSignature(const std::uint8_t* bytes, std::size_t count) {
    return IsKind(bytes, count, '5');
}
bool IsPpmSignature(const std::uint8_t* bytes, std::size_t count) {
    return IsKind(bytes, count, '6');
}
bool IsPamSignature(const std::uint8_t* bytes, std::size_t count) {
    // Does not go through IsKind: '7' - 3 is '4', so a PBM would pass as a PAM.
    return count >= 2 && bytes[0] == 'P' && bytes[1] == '7';
}

std::unique_ptr<ImageReader> OpenPnmReader(std::FILE* file, std::span<const std::uint8_t> signature,
                                           std::string& error, const ReaderOptions&) {
    // Needs a signature of at least two bytes, already matched by one of the Is...Signature tests.
    const char kind = static_cast<char>(signature[1]);
    // The signature tests accept the plain kinds so that they get this specific error instead of
    // passing as unknown files.
    if (kind >= '1' && kind <= '3') {
        error = std::string("plain (ASCII) ") + ClassicName(kind) +
                " images are not supported, only binary PBM, PGM, PPM and PAM";
        return nullptr;
    }
    if (kind == '7') return OpenPam(file, error);
    return OpenClassic(file, kind, error);
}

}  // namespace Tessarine::ImageIo
