// Netpbm images written a row at a time: a header of decimal texts (P5, P6) or keyword lines
// (P7), then the samples as they are, big-endian at 16 bits.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "imageio/pnm/pnm.h"

namespace Tessarine::ImageIo {
namespace {

// Writes PGM, PPM and PAM through one class, with the kind deciding the header and the channels
// accepted. Start must come first: it checks the shape, writes the header and sets the row size
// that WriteRow uses. Finish comes last and flushes the stream, which is left open. Write results
// pass through Check, which turns a failure into an error text.
enum class PnmKind { Pgm, Ppm, Pam };

class PnmWriter final : public ImageWriter {
public:
    PnmWriter(PnmKind kind, std::FILE* file) : kind_(kind), file_(file) {}

    bool Start(const ImageShape& shape, const WriteOptions& options) override {
        // A PAM takes 1 to 4 channels, or exactly 4 for CMYK; a PPM takes 3 and a PGM 1, neither
        // as CMYK.
        const bool channelsFit =
            kind_ == PnmKind::Pam
                ? (shape.cmyk ? shape.channels == 4 : shape.channels >= 1 && shape.channels <= 4)
                : !shape.cmyk && shape.channels == (kind_ == PnmKind::Ppm ? 3 : 1);
        if (!channelsFit || (options.bits != 8 && options.bits != 16)) {
            error_ = std::string(Name()) + " cannot hold " + std::to_string(shape.channels) +
                     (shape.cmyk ? " CMYK" : "") + " channels of " + std::to_string(options.bits) +
                     " bits";
            return false;
        }
        rowBytes_ = static_cast<std::size_t>(shape.SamplesPerRow() * (options.bits / 8));
        const unsigned maxValue = options.bits == 16 ? 65535 : 255;
        int written = 0;
        if (kind_ == PnmKind::Pam) {
            static constexpr const char* kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB",
                                                     "RGB_ALPHA"};
            // The check above keeps channels - 1 within 0 to 3, the bounds of kTypes.
            written = std::fprintf(file_,
                                   "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\n"
                                   "ENDHDR\n",
                                   shape.width, shape.height, shape.channels, maxValue,
                                   shape.cmyk ? "CMYK" : kTypes[shape.channels - 1]);
        } else {
            // The line end behind the maximum value is the one white-space character that readers
            // expect before the raster.
            written = std::fprintf(file_, "P%c\n%u %u\n%u\n", kind_ == PnmKind::Ppm ? '6' : '5',
                                   shape.width, shape.height, maxValue);
        }
        return Check(written >= 0);
    }

    bool WriteRow(const std::uint8_t* samples) override {
        // Bytes go out unchanged, so 16-bit samples must arrive high byte first.
        return Check(std::fwrite(samples, 1, rowBytes_, file_) == rowBytes_);
    }

    // Buffered rows may only fail when they are flushed, so a file is not known to be written
    // until this returns true.
    bool Finish() override { return Check(std::fflush(file_) == 0); }

private:
    bool Check(bool ok) {
        // The first error is kept. errno is read here, so nothing may come between the failing
        // call and Check.
        if (!ok && error_.empty()) error_ = std::string("write failed: ") + std::strerror(errno);
        return ok;
    }

    const char* Name() const {
        return kind_ == PnmKind::Pam ? "PAM" : kind_ == PnmKind::Ppm ? "PPM" : "PGM";
    }

    PnmKind kind_;
    std::FILE* file_;
    std::size_t rowBytes_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> MakePgmWriter(std::FILE* file) {
    return std::make_unique<PnmWriter>(PnmKind::Pgm, file);
}
std::unique_ptr<ImageWriter> MakePpmWriter(std::FILE* file) {
    return std::make_unique<PnmWriter>(PnmKind::Ppm, file);
}
std::unique_ptr<ImageWriter> MakePamWriter(std::FILE* file) {
    return std::make_unique<PnmWriter>(PnmKind::Pam, file);
}

}  // namespace Tessarine::ImageIo
