/*
 * Explains why a header is refused, and whether a file is long enough for the image it describes,
 * from the header bytes and the file size alone. DiagnoseHeader goes through the fields in a fixed
 * order and returns at the first fault, so the reason names one field even when several are wrong.
 * CheckDataArea reads the counts without repeating those tests, so it needs a header that
 * DiagnoseHeader would pass.
 */
#include "tools/header_diagnosis.h"

#include <cmath>
#include <limits>

#include "codec/status.h"
#include "sct/layout.h"
#include "sct/number_text.h"

namespace Sctool {
namespace {

namespace Sct = Tessarine::Kernel::Codecs::Sct;
using Tessarine::Kernel::Codecs::RESULT_BAD_FORMAT;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_READ_FAILED;

std::string At(const char* what, std::int64_t offset) {
    return std::string(what) + " at byte " + std::to_string(offset);
}

// A borrowed view of header bytes that may end early; the caller's bytes must outlive it. Byte and
// Text do no bounds check, so Has must have returned true for the same range first, or the whole
// header must be known to be there.
class Header {
public:
    explicit Header(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool Has(std::int64_t offset, std::int64_t length) const {
        return offset + length <= static_cast<std::int64_t>(bytes_.size());
    }
    std::uint8_t Byte(std::int64_t offset) const {
        return bytes_[static_cast<std::size_t>(offset)];
    }
    template <std::size_t N>
    std::span<const std::uint8_t, N> Text(std::int64_t offset) const {
        return bytes_.subspan(static_cast<std::size_t>(offset)).first<N>();
    }
    std::string TooShort(const std::string& field) const {
        return "the file is " + std::to_string(bytes_.size()) + " bytes long, too short for " +
               field;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

HeaderDiagnosis Verdict(std::int32_t status, std::string reason) {
    return HeaderDiagnosis{status, std::move(reason)};
}

// A count text, as the probe accepts it: 0 to 2^31 - 1.
bool CountFits(std::int64_t value) {
    return value >= 0 && value <= std::numeric_limits<std::int32_t>::max();
}

std::int64_t CountAt(const Header& header, Sct::Field field) {
    return Sct::ParseCountText(header.Text<Sct::kCountTextLength>(Sct::TextOffset(field)));
}

// Multiplication that sticks at the largest value instead of wrapping.
std::int64_t SaturatingProduct(std::int64_t a, std::int64_t b) {
    // Both factors must be non-negative. Dividing the limit by a finds an overflow before it
    // happens, and a zero a is let through to avoid dividing by it. Two counts of 2147483647
    // multiply to about 4.6e18, which fits; the limit divided by that is 2, so a further factor of
    // 4 gives the largest value.
    if (a != 0 && b > std::numeric_limits<std::int64_t>::max() / a)
        return std::numeric_limits<std::int64_t>::max();
    return a * b;
}

}  // namespace

HeaderDiagnosis DiagnoseHeader(std::span<const std::uint8_t> bytes) {
    const Header header(bytes);
    using namespace Sct;

    const std::string signature = At("the signature", kSignature.offset);
    if (!header.Has(kSignature.offset, kSignature.length))
        return Verdict(RESULT_READ_FAILED, header.TooShort(signature));
    if (header.Byte(kSignature.offset) != kSignatureText[0] ||
        header.Byte(kSignature.offset + 1) != kSignatureText[1])
        return Verdict(RESULT_BAD_FORMAT, signature + " is not \"CT\"");

    const std::string units = At("the units byte", kUnits.offset);
    if (!header.Has(kUnits.offset, kUnits.length))
        return Verdict(RESULT_READ_FAILED, header.TooShort(units));
    const std::uint8_t unitsValue = header.Byte(kUnits.offset);
    if (unitsValue != kUnitsMillimetres && unitsValue != kUnitsInches)
        return Verdict(RESULT_BAD_FORMAT, units + " is " + std::to_string(unitsValue) +
                                              ", not 0 (millimetres) or 1 (inches)");

    const std::string count = At("the separation count", kSeparationCount.offset);
    if (!header.Has(kSeparationCount.offset, kSeparationCount.length))
        return Verdict(RESULT_READ_FAILED, header.TooShort(count));
    const std::uint8_t separations = header.Byte(kSeparationCount.offset);
    // Zero is refused before the mask is looked at, but other wrong counts wait until after it: a
    // count of 2 with a bad mask is reported as the mask's fault.
    if (separations == 0) return Verdict(RESULT_BAD_FORMAT, count + " is 0");

    const std::string mask = At("the separation mask", kSeparationMask.offset);
    if (!header.Has(kSeparationMask.offset, kSeparationMask.length))
        return Verdict(RESULT_READ_FAILED, header.TooShort(mask));
    const std::uint8_t mask0 = header.Byte(kSeparationMask.offset);
    const std::uint8_t mask1 = header.Byte(kSeparationMask.offset + 1);
    if (mask0 != 0 || mask1 == 0)
        return Verdict(RESULT_BAD_FORMAT, mask + " is " + std::to_string(mask0) + ", " +
                                              std::to_string(mask1) +
                                              ": the first byte must be 0 and the second not");

    if (separations != 1 && separations != 3 && separations != 4)
        return Verdict(RESULT_BAD_FORMAT,
                       count + " is " + std::to_string(separations) + ", not 1, 3 or 4");

    // The counts: a sign, then the count text.
    struct CountField {
        Field field;
        const char* name;
        bool signMayBeMissing;  // the probe takes an unreadable first sign as a wrong one
    };
    // The line count is checked in full before the pixels per line. A file that ends just before
    // the first sign gives RESULT_BAD_FORMAT, one that ends just before the second gives
    // RESULT_READ_FAILED.
    for (const CountField& c : {CountField{kLineCount, "the line count", true},
                                CountField{kPixelsPerLine, "the pixels per line", false}}) {
        const std::string sign = At((std::string("the sign of ") + c.name).c_str(), c.field.offset);
        if (!header.Has(c.field.offset, kSignLength))
            return Verdict(c.signMayBeMissing ? RESULT_BAD_FORMAT : RESULT_READ_FAILED,
                           header.TooShort(sign));
        if (header.Byte(c.field.offset) != kPlusSign)
            return Verdict(RESULT_BAD_FORMAT, sign + " is not \"+\"");
        const std::string text = At(c.name, TextOffset(c.field));
        if (!header.Has(TextOffset(c.field), kCountTextLength))
            return Verdict(RESULT_READ_FAILED, header.TooShort(text));
        const std::int64_t value = CountAt(header, c.field);
        if (!CountFits(value))
            return Verdict(RESULT_BAD_FORMAT,
                           text + " is " + std::to_string(value) + ", outside 0 to 2147483647");
    }

    // The physical sizes: a sign, then the size text, in millimetres or inches.
    const double unitsPerInch = unitsValue == kUnitsMillimetres ? kMillimetresPerInch : 1.0;
    for (const auto& [field, name] :
         {std::pair{kHeightUnits, "the height"}, std::pair{kWidthUnits, "the width"}}) {
        const std::string sign = At((std::string("the sign of ") + name).c_str(), field.offset);
        // A missing sign and a wrong one give the same status here, unlike a missing size text,
        // which is a read failure. Has comes first so that Byte is not called past the end.
        if (!header.Has(field.offset, kSignLength) || header.Byte(field.offset) != kPlusSign)
            return Verdict(RESULT_BAD_FORMAT, sign + " is not \"+\"");
        const std::string text = At(name, TextOffset(field));
        if (!header.Has(TextOffset(field), kSizeTextLength))
            return Verdict(RESULT_READ_FAILED, header.TooShort(text));
        const double inches =
            ParseSizeText(header.Text<kSizeTextLength>(TextOffset(field))) / unitsPerInch;
        // Infinity and NaN both stop here; NaN would otherwise slip past the comparison with 0
        // below, as it equals nothing.
        if (!std::isfinite(inches))
            return Verdict(RESULT_BAD_FORMAT, text + " is not a finite number");
        if (inches == 0.0) return Verdict(RESULT_BAD_FORMAT, text + " is 0");
    }
    return Verdict(RESULT_OK, {});
}

std::string CheckDataArea(std::span<const std::uint8_t> bytes, std::int64_t fileSize) {
    using namespace Sct;
    const Header header(bytes);
    // Must come before the reads below, which index the header without a bounds check: a shorter
    // file would not hold all of its fields.
    if (fileSize < kHeaderSize) {
        return "the file ends at byte " + std::to_string(fileSize) + ", inside the " +
               std::to_string(kHeaderSize) + "-byte header";
    }
    const std::int64_t separations = header.Byte(kSeparationCount.offset);
    const std::int64_t lines = CountAt(header, kLineCount);
    const std::int64_t pixels = CountAt(header, kPixelsPerLine);
    const std::int64_t data = fileSize - kDataOffset;
    // Pad bytes follow every separation run exactly when the data area differs from the plain
    // size, so a data area between the two sizes is a padded one cut short.
    const std::int64_t plain = SaturatingProduct(SaturatingProduct(lines, pixels), separations);
    // With 10 lines of 5 pixels in 4 separations the plain size is 200 bytes and the padded one 10
    // x 6 x 4 = 240. Exactly 200 is complete without pad bytes.
    if (data == plain) return {};
    const std::int64_t padded =
        SaturatingProduct(SaturatingProduct(lines, pixels + 1), separations);
    // More than the padded size is accepted too, so extra bytes after the image are not reported.
    if (data >= padded) return {};
    // Picks the size to quote. Where the plain size is 200 and the padded one 240, a data area of
    // 150 bytes is said to need 200, and one of 220 is said to need 240.
    const bool shortOfPlain = data < plain;
    return "the data area ends early: it holds " + std::to_string(data) + " bytes, and " +
           std::to_string(lines) + " lines of " + std::to_string(pixels) + " pixels in " +
           std::to_string(separations) + " separations need " +
           std::to_string(shortOfPlain ? plain : padded) +
           (shortOfPlain ? "" : " with the pad bytes its length implies");
}

}  // namespace Sctool
