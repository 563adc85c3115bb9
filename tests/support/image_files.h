// The image readers and writers as the tests drive them: files made of bytes, and every row
// of a file read back as 8-bit samples.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imageio/memory_budget.h"
#include "imageio/registry.h"

namespace SctTest {

namespace ImageIo = Tessarine::ImageIo;

using ImageBytes = std::vector<std::uint8_t>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The registry's row of that name ("PNG"), found without the lookups under test.
inline ImageIo::ImageFormat Format(std::string_view name) {
    for (const ImageIo::FormatRow& row : ImageIo::Formats())
        if (name == row.name) return ImageIo::ImageFormat(row);
    std::abort();  // a test names a format the registry lacks
}

// A temporary file holding `bytes`, at its start.
inline File FileWith(const ImageBytes& bytes) {
    File file(std::tmpfile());
    // An empty vector's data() may be null, which fwrite may not be given.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::rewind(file.get());
    return file;
}

// The least of an ICC profile that carries a description, as libpng accepts it: a header
// for `space` ("CMYK", "GRAY", "RGB "), one tag, and the description as version 2 writes it
// (ASCII) or, with `utf16`, as version 4 does; bytes of no tag fill it out.
inline ImageBytes IccProfileDescribed(std::string_view ascii, std::u16string_view utf16 = {},
                                      const char* space = "CMYK") {
    const auto put32 = [](ImageBytes& out, std::size_t at, std::size_t v) {
        for (std::size_t i = 0; i < 4; ++i)
            out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    const auto word = [](ImageBytes& out, std::size_t at, const char* four) {
        std::copy(four, four + 4, out.begin() + static_cast<std::ptrdiff_t>(at));
    };
    ImageBytes tag;
    if (utf16.empty()) {
        tag.resize(12 + ascii.size() + 1 + 4 + 4 + 2 + 1 + 67);  // Unicode, ScriptCode: empty
        word(tag, 0, "desc");
        put32(tag, 8, ascii.size() + 1);
        std::copy(ascii.begin(), ascii.end(), tag.begin() + 12);
    } else {
        tag.resize(28 + 2 * utf16.size());
        word(tag, 0, "mluc");
        put32(tag, 8, 1);    // records
        put32(tag, 12, 12);  // a record's size
        word(tag, 16, "enUS");
        put32(tag, 20, utf16.size() * 2);
        put32(tag, 24, 28);
        for (std::size_t i = 0; i < utf16.size(); ++i) {
            tag[28 + 2 * i] = static_cast<std::uint8_t>(utf16[i] >> 8);
            tag[29 + 2 * i] = static_cast<std::uint8_t>(utf16[i]);
        }
    }
    tag.resize((tag.size() + 3) / 4 * 4);
    // Behind the tag, bytes that do not compress, as a real profile's curves: libpng takes a
    // compressed profile of a few dozen bytes for a cut one.
    constexpr std::size_t kFiller = 128;
    ImageBytes profile(128 + 4 + 12 + tag.size() + kFiller);
    for (std::size_t i = 0, v = 1; i < kFiller; ++i, v = v * 1103515245 + 12345)
        profile[profile.size() - kFiller + i] = static_cast<std::uint8_t>(v >> 16);
    put32(profile, 8, utf16.empty() ? 0x02100000 : 0x04200000);
    word(profile, 12, std::string_view(space) == "CMYK" ? "prtr" : "mntr");
    word(profile, 16, space);
    word(profile, 20, "XYZ ");
    word(profile, 36, "acsp");
    put32(profile, 68, 0xF6D6);  // the D50 illuminant
    put32(profile, 72, 0x10000);
    put32(profile, 76, 0xD32D);
    put32(profile, 128, 1);
    word(profile, 132, "desc");
    put32(profile, 136, 144);
    put32(profile, 140, tag.size());
    std::copy(tag.begin(), tag.end(), profile.begin() + 144);
    put32(profile, 0, profile.size());
    return profile;
}

// Every row of the file as 8-bit samples through sctool's reader, or its error.
struct ReadResult {
    ImageIo::ImageShape shape;
    int sourceBits = 0;
    ImageBytes samples;
    std::string error;
    std::vector<std::string> notes;  // once every row is read, or the read failed
    ImageIo::ImageMetadata metadata;
};

inline ReadResult ReadAll(std::FILE* file, const ImageIo::ReaderOptions& options = {}) {
    ReadResult result;
    const auto reader = ImageIo::OpenImageReader(file, result.error, options);
    if (reader == nullptr) return result;
    result.shape = reader->shape();
    result.sourceBits = reader->sourceBits();
    result.metadata = reader->metadata();
    ImageBytes row(reader->shape().SamplesPerRow());
    for (std::uint32_t y = 0; y < reader->shape().height; ++y) {
        if (!reader->ReadRow(row.data())) {
            result.error = reader->error();
            break;
        }
        result.samples.insert(result.samples.end(), row.begin(), row.end());
    }
    result.notes = reader->notes();
    return result;
}

// A reader of `file` under a batch budget of `total` bytes holds exactly `held` of it for as long
// as it lives, and gives them back when it goes.
inline void ExpectHoldsOfABudget(std::FILE* file, std::uint64_t total, std::uint64_t held) {
    ImageIo::MemoryBudget budget(total);
    ImageIo::MemoryBudget::Reservation rest;
    {
        std::string error;
        const auto reader = ImageIo::OpenImageReader(file, error, {1 << 20, &budget});
        ASSERT_NE(reader, nullptr) << error;
        EXPECT_FALSE(budget.TryReserve(total - held + 1, rest));
        EXPECT_TRUE(budget.TryReserve(total - held, rest));
        rest.Release();
    }
    EXPECT_TRUE(budget.TryReserve(total, rest));
}

// A reader's metadata as expected: the resolution to within `dpiTolerance`, the rest exactly.
inline void ExpectMetadata(const ImageIo::ImageMetadata& got, const ImageIo::ImageMetadata& want,
                           double dpiTolerance) {
    EXPECT_EQ(got.title, want.title);
    EXPECT_NEAR(got.xDpi, want.xDpi, dpiTolerance);
    EXPECT_NEAR(got.yDpi, want.yDpi, dpiTolerance);
    EXPECT_EQ(got.iccProfile, want.iccProfile);
    EXPECT_EQ(got.iccDescription, want.iccDescription);
}

}  // namespace SctTest
