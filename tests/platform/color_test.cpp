// The stand-in colour engine: the record checks of ClrInit, the conversion formula, refusals.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/color_conversion.h"
#include "host/status.h"
#include "load/cmyk.h"
#include "platform/color/engine_settings.h"
#include "platform/color/managed_cmyk.h"

namespace {

using namespace Tessarine::ColorConversion;
using Tessarine::Kernel::Codecs::RESULT_OK;
namespace Sct = Tessarine::Kernel::Codecs::Sct;

// A record as the loader prepares it.
struct Prepared {
    Sct::ConversionParameters parameters;
    // The record holds the addresses of two blocks, which the tests reach as parameters.first and
    // parameters.second. This is an EXPECT because an ASSERT contains a return that a constructor
    // does not allow.
    Prepared() { EXPECT_EQ(Sct::PrepareConversion(parameters), RESULT_OK); }
};

// Starts an engine on the loader's record; freed with the scope.
class Engine {
public:
    Engine() {
        // A failed start is reported but does not stop the test, and ClrConvert then refuses the
        // null handle.
        EXPECT_EQ(ClrInit(&handle_, 2, 0, &prepared_.parameters.record), RESULT_OK);
        EXPECT_NE(handle_, nullptr);
    }
    ~Engine() { ClrFree(handle_); }
    // The handle is owned, and a copy would free it a second time.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ClrHandle get() const { return handle_; }

private:
    // Kept as a member, so the record and its blocks live until the destructor has freed the
    // engine.
    Prepared prepared_;
    ClrHandle handle_ = nullptr;
};

TEST(ColorEngine, StartsOnTheLoadersRecordAndFreesItsHandle) {
    Prepared prepared;
    ClrHandle handle = nullptr;
    ASSERT_EQ(ClrInit(&handle, 2, 0, &prepared.parameters.record), 1);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(ClrFree(handle), 1);
    // Freeing null is a success, so clean-up code needs no check of its own, the Engine destructor
    // included.
    EXPECT_EQ(ClrFree(nullptr), 1);
}

TEST(ColorEngine, RefusesARecordWithAnyFieldChanged) {
    using Change = std::function<void(Sct::ConversionParameters&)>;
    // Makes a change that writes one 32-bit field of the record. The inner lambda copies offset
    // and value, since both are gone by the time the loop calls it.
    const auto int32 = [](std::size_t offset, std::int32_t value) -> Change {
        return [=](Sct::ConversionParameters& p) { p.record.SetInt32(offset, value); };
    };
    // One case a line.
    // clang-format off
    const struct {
        const char* what;
        Change change;
    } cases[] = {
        {"size 1599", int32(ClrParameters::kOffsetSize, 1599)},
        {"size 0", int32(ClrParameters::kOffsetSize, 0)},
        {"field at 4", int32(ClrParameters::kOffsetVersion, 3)},
        {"field at 1592", int32(ClrParameters::kOffsetSourceSpace, 1)},
        {"field at 1596", int32(ClrParameters::kOffsetSourceBits, 16)},
        {"no first block",
         [](auto& p) { p.record.SetAddress(ClrParameters::kOffsetFirstBlock, nullptr); }},
        {"first block 51", [](auto& p) { p.first->nValue = 51; }},
        {"no second block",
         [](auto& p) { p.record.SetAddress(ClrParameters::kOffsetSecondBlock, nullptr); }},
        {"second block size 24", [](auto& p) { p.second->nStructSize = 24; }},
        {"second block format 251", [](auto& p) { p.second->nFormat = 251; }},
        {"second block third field 0", [](auto& p) { p.second->nValue = 0; }},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Prepared prepared;
        c.change(prepared.parameters);
        // Starts as some non-null address, since with a null start the test could not tell whether
        // a refusal clears the handle. It is never used as an engine.
        ClrHandle handle = &prepared;  // must come back empty
        // Refusals are negative and success is 1; the exact code is left open here.
        EXPECT_LT(ClrInit(&handle, 2, 0, &prepared.parameters.record), 0);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST(ColorEngine, RefusesOtherArgumentsToInit) {
    Prepared prepared;
    ClrParameters& record = prepared.parameters.record;
    // One case a line.
    // clang-format off
    const struct {
        // Mode 2 with a reserved value of 0 is the accepted pair; each case departs from it in one
        // argument or passes no record.
        std::int32_t mode, reserved;
        ClrParameters* parameters;
    } cases[] = {
        {1, 0, &record}, {3, 0, &record}, {2, 1, &record}, {2, -1, &record}, {2, 0, nullptr}};
    for (const auto& c : cases) {
        ClrHandle handle = nullptr;
        EXPECT_LT(ClrInit(&handle, c.mode, c.reserved, c.parameters), 0);
        EXPECT_EQ(handle, nullptr);
    }
    // Called apart from the table, because the loop always has a handle to write to and to look
    // at.
    EXPECT_LT(ClrInit(nullptr, 2, 0, &record), 0);
}

// Inks in the order yellow, magenta, cyan, black; out blue, green, red, 255.
TEST(ColorEngine, ConvertsInkAmountsToBlueGreenRed) {
    // Each colour is the amount of white its ink leaves, scaled by what black leaves. Full black
    // therefore gives 0 everywhere, whatever the other inks. For inks of 128, 64 and 32 without
    // black, 127, 191 and 223 remain.
    const struct {
        std::array<std::uint8_t, 4> inks, pixel;
    } cases[] = {
        {{0, 0, 0, 0}, {255, 255, 255, 255}},
        {{255, 255, 255, 0}, {0, 0, 0, 255}},
        {{0, 0, 0, 255}, {0, 0, 0, 255}},
        {{255, 0, 0, 0}, {0, 255, 255, 255}},
        {{0, 255, 0, 0}, {255, 0, 255, 255}},
        {{0, 0, 255, 0}, {255, 255, 0, 255}},
        // The loader's bytes for samples 10, 20, 30, 40: (30 x 40 + 127) / 255 and so on.
        {{225, 235, 245, 215}, {5, 3, 2, 255}},
        {{128, 64, 32, 0}, {127, 191, 223, 255}},
        // Rounding at the edge: 1 x 128 + 127 = 255 gives 1, 1 x 127 + 127 gives 0.
        {{254, 254, 254, 127}, {1, 1, 1, 255}},
        {{254, 254, 254, 128}, {0, 0, 0, 255}},
    };
    // clang-format on
    Engine engine;
    for (const auto& c : cases) {
        std::array<std::uint8_t, 4> pixel{};
        ASSERT_EQ(ClrConvert(engine.get(), c.inks.data(), pixel.data(), 1, 1, 0, 0), 1);
        EXPECT_EQ(pixel, c.pixel) << int(c.inks[0]) << " " << int(c.inks[1]) << " "
                                  << int(c.inks[2]) << " " << int(c.inks[3]);
    }
}

// Every pair (a, b) of white amounts in every channel, through buffers that are not aligned.
TEST(ColorEngine, MatchesTheFormulaForEveryPairOfAmounts) {
    constexpr std::size_t kPixels = 256 * 256;
    // The extra byte lets both buffers begin at offset 1, so no pixel lies on a 4-byte boundary
    // counted from the start of the allocation.
    std::vector<std::uint8_t> source(4 * kPixels + 1), destination(4 * kPixels + 1);
    // Every channel passes through all 256 amounts for each b, but with different values in the
    // same pixel, so swapped channels would be noticed. With a = 10 the inks are 245, 10 and 95,
    // which leave white amounts of 10, 245 and 160. The sum with 85 wraps on purpose within a
    // byte.
    for (std::size_t p = 0; p < kPixels; ++p) {
        const auto a = static_cast<std::uint8_t>(p & 0xFF);
        const auto b = static_cast<std::uint8_t>(p >> 8);
        source[1 + 4 * p] = static_cast<std::uint8_t>(255 - a);
        source[1 + 4 * p + 1] = a;
        source[1 + 4 * p + 2] = static_cast<std::uint8_t>(a + 85);
        source[1 + 4 * p + 3] = static_cast<std::uint8_t>(255 - b);
    }
    Engine engine;
    ASSERT_EQ(ClrConvert(engine.get(), source.data() + 1, destination.data() + 1,
                         static_cast<std::int32_t>(kPixels), 1, 0, 0),
              1);
    // Adding 127 before dividing by 255 rounds to the nearest whole number; as 255 is odd, there
    // are no ties.
    const auto formula = [](unsigned a, unsigned b) { return (a * b + 127) / 255; };
    // Mismatches are counted and reported once, as 262,144 separate checks could flood the output.
    std::size_t wrong = 0;
    for (std::size_t p = 0; p < kPixels; ++p) {
        const unsigned b = 255 - source[1 + 4 * p + 3];
        const std::uint8_t* out = destination.data() + 1 + 4 * p;
        for (int k = 0; k < 3; ++k)
            if (out[k] != formula(255u - source[1 + 4 * p + k], b)) ++wrong;
        if (out[3] != 255) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(ColorEngine, RefusesWhatItCannotConvert) {
    Engine engine;
    std::uint8_t in[8] = {}, out[8] = {};
    // One case a line.
    // clang-format off
    const struct {
        // The buffers hold two pixels. Each case spoils one argument of a call that would
        // otherwise be accepted; the case with 2 rows shows that a call converts a single row.
        ClrHandle handle;
        const std::uint8_t* source;
        std::uint8_t* destination;
        std::int32_t pixels, rows, reserved1, reserved2;
    } cases[] = {
        {nullptr, in, out, 2, 1, 0, 0},           {engine.get(), in, out, -1, 1, 0, 0},
        {engine.get(), nullptr, out, 1, 1, 0, 0}, {engine.get(), in, nullptr, 1, 1, 0, 0},
        {engine.get(), in, out, 2, 2, 0, 0},      {engine.get(), in, out, 2, 1, 1, 0},
        {engine.get(), in, out, 2, 1, 0, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Filled anew for every case, so a refusal that had already written part of its output
        // would show.
        std::fill(std::begin(out), std::end(out), 0xAA);
        EXPECT_LT(ClrConvert(c.handle, c.source, c.destination, c.pixels, c.rows, c.reserved1,
                             c.reserved2),
                  0);
        for (const std::uint8_t byte : out) EXPECT_EQ(byte, 0xAA);
    }
    // No pixels: nothing to read or write, so no buffers are needed.
    EXPECT_EQ(ClrConvert(engine.get(), nullptr, nullptr, 0, 1, 0, 0), 1);
}

// The host's choice holds for the engines started on its thread, until it chooses again.
class WithSettings {
public:
    explicit WithSettings(EngineSettings settings) { SetEngineSettings(settings); }
    // Goes back to default settings, not to those found at construction, so two of these are not
    // to be nested on one thread.
    ~WithSettings() { SetEngineSettings({}); }
    WithSettings(const WithSettings&) = delete;
    WithSettings& operator=(const WithSettings&) = delete;
};

const EngineSettings kManaged{CmykOutput::Managed, kDefaultCmykProfile};

TEST(ColorEngine, HandsTheInkAmountsOnUnchangedWhenAsked) {
    // Has to come before the engine, which takes its settings when it starts.
    const WithSettings inks({CmykOutput::Inks, {}});
    Engine engine;
    // The fourth bytes 215, 0 and 255 must come through as they are, where the other outputs would
    // write 255.
    const std::array<std::uint8_t, 12> source = {225, 235, 245, 215, 0, 0, 0, 0, 1, 2, 254, 255};
    std::array<std::uint8_t, 12> pixels{};
    ASSERT_EQ(ClrConvert(engine.get(), source.data(), pixels.data(), 3, 1, 0, 0), 1);
    EXPECT_EQ(pixels, source);
}

TEST(ColorEngine, SettingsBelongToTheThreadThatMadeThem) {
    const WithSettings inks({CmykOutput::Inks, {}});
    // Starts with the value the other thread must not see, so the check fails if that thread never
    // writes it.
    CmykOutput seen = CmykOutput::Inks;
    // Joined before seen is read, so the two threads never use it at the same time.
    std::thread([&] { seen = GetEngineSettings().output; }).join();
    EXPECT_EQ(seen, CmykOutput::Uncalibrated);
    EXPECT_EQ(GetEngineSettings().output, CmykOutput::Inks);
}

// The grid's interpolation against LittleCMS converting each pixel itself, with the same
// profile, intent and black-point compensation.
TEST(ColorEngine, ManagedConversionFollowsTheProfile) {
    cmsHPROFILE cmyk = cmsOpenProfileFromFile(kDefaultCmykProfile, "r");
    ASSERT_NE(cmyk, nullptr) << kDefaultCmykProfile << " (Debian package libgs-common)";
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // The engine's byte order is yellow, magenta, cyan, black. The two swap flags together tell
    // LittleCMS so: the first reverses the four channels to black, cyan, magenta, yellow, and the
    // second moves the leading black to the end.
    constexpr cmsUInt32Number kInks =
        COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(1) | DOSWAP_SH(1) | SWAPFIRST_SH(1);
    cmsHTRANSFORM reference = cmsCreateTransform(cmyk, kInks, srgb, TYPE_BGRA_8, INTENT_PERCEPTUAL,
                                                 cmsFLAGS_BLACKPOINTCOMPENSATION);
    // A finished transform no longer needs its profiles, so both can be closed before the result
    // is checked and nothing leaks if the ASSERT fails.
    cmsCloseProfile(cmyk);
    cmsCloseProfile(srgb);
    ASSERT_NE(reference, nullptr);

    // Every corner and middle of the ink cube, then pixels at random.
    std::vector<std::uint8_t> inks;
    // The number is read in base 3, one digit for each ink, and the digits 0, 1 and 2 become 0,
    // 127 and 255. Corner 5 has the digits 2, 1, 0, 0 and gives 255, 127, 0, 0. Corner 0 is the
    // pixel without ink that the last checks rely on.
    for (int corner = 0; corner < 81; ++corner)
        for (int axis = 0, rest = corner; axis < 4; ++axis, rest /= 3)
            inks.push_back(static_cast<std::uint8_t>(rest % 3 * 255 / 2));
    // A fixed seed gives the same pixels on every run, so the bounds below are not a matter of
    // luck.
    std::mt19937 random(7);
    while (inks.size() < 4 * 20000) inks.push_back(static_cast<std::uint8_t>(random()));
    const auto pixels = static_cast<std::int32_t>(inks.size() / 4);
    std::vector<std::uint8_t> expected(inks.size(), 255), got(inks.size());
    cmsDoTransform(reference, inks.data(), expected.data(), static_cast<cmsUInt32Number>(pixels));
    cmsDeleteTransform(reference);

    const WithSettings managed(kManaged);
    Engine engine;
    ASSERT_EQ(ClrConvert(engine.get(), inks.data(), got.data(), pixels, 1, 0, 0), 1);
    int worst = 0;
    double total = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The fourth byte is not a colour: it must be 255 and stays out of the differences.
        if (i % 4 == 3) {
            ASSERT_EQ(got[i], 255) << "pixel " << i / 4;
            continue;
        }
        const int difference = std::abs(int(got[i]) - int(expected[i]));
        worst = std::max(worst, difference);
        total += difference;
    }
    // A preview: near black, where the profile bends most, a few levels; on average a fraction.
    EXPECT_LE(worst, 8);
    // The mean is taken over the three colour bytes of each pixel, hence the factor of 3.
    EXPECT_LT(total / (3.0 * pixels), 0.5);
    // No ink is paper white, and the corners are exact nodes of the grid.
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
    EXPECT_EQ(got[2], expected[2]);
}

// Eight pixels at a time and one at a time, on lengths that leave every remainder, in place too.
TEST(ColorEngine, ManagedVersionsAgreeToTheBit) {
    std::string error;
    const auto transform = ManagedCmyk::For(kDefaultCmykProfile, error);
    ASSERT_NE(transform, nullptr) << error;
    std::mt19937 random(11);
    // 65,543 pixels are 8192 groups of eight and 7 left over, so the code for the tail runs as
    // well.
    std::vector<std::uint8_t> inks(4 * 65543);
    for (std::uint8_t& byte : inks) byte = static_cast<std::uint8_t>(random());
    // Overwrites the first 256 pixels with equal amounts in all four places, so that coverage of
    // every value does not depend on the random bytes.
    for (std::size_t v = 0; v < 256; ++v)  // every amount in every place
        for (int c = 0; c < 4; ++c) inks[4 * v + c] = static_cast<std::uint8_t>(v);
    const std::size_t pixels = inks.size() / 4;
    std::vector<std::uint8_t> scalar(inks.size()), vector(inks.size());
    transform->ConvertScalar(inks.data(), scalar.data(), pixels);
    transform->ConvertAvx2(inks.data(), vector.data(), pixels);
    EXPECT_EQ(scalar, vector);
    std::vector<std::uint8_t> inPlace = inks;
    // Source and destination are the same buffer, so inks must be read before their place is
    // overwritten.
    transform->Convert(inPlace.data(), inPlace.data(), pixels);
    EXPECT_EQ(inPlace, scalar);
}

TEST(ColorEngine, ManagedConversionRefusesAProfileItCannotUse) {
    const std::string rgbProfile = "/usr/share/color/icc/ghostscript/default_rgb.icc";
    // An empty reason means that the wording is left open and only some message is required.
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {"/nonexistent/cmyk.icc", ""},
        {rgbProfile, "it is not a CMYK profile"},
        {"/etc/hostname", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(CheckCmykProfile(c.path, error));
        EXPECT_FALSE(error.empty());
        if (*c.reason != 0) {
            EXPECT_EQ(error, c.reason);
        }
        const WithSettings managed({CmykOutput::Managed, c.path});
        Prepared prepared;
        ClrHandle handle = &prepared;
        // The profile is judged when the engine starts, so a bad path fails here and not at the
        // first conversion.
        EXPECT_EQ(ClrInit(&handle, 2, 0, &prepared.parameters.record),
                  Tessarine::Kernel::Codecs::RESULT_OPEN_FAILED);
        EXPECT_EQ(handle, nullptr);
    }
    // The same check accepts the default profile, which shows that the refusals above come from
    // the files and not from the check itself.
    std::string error;
    EXPECT_TRUE(CheckCmykProfile(kDefaultCmykProfile, error)) << error;
}

}  // namespace
