// The registry's rows against the readers and writers they name: every extension leads back to
// its row, each format's own output is told by its signature alone, and a row's channel kinds
// are what its reader gives and its writer takes.
#include "imageio/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/image_files.h"

namespace ImageIo = Tessarine::ImageIo;

namespace {

using ImageIo::FormatRow;
using ImageIo::ImageShape;
using Bytes = std::vector<std::uint8_t>;
using SctTest::File;
using SctTest::FileWith;
using SctTest::Format;
using SctTest::ReadAll;

bool Written(const FormatRow& row) { return row.make != nullptr; }

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A 3 x 2 image of `channels` (or inks) in the row's format, as its writer writes it.
Bytes WrittenBy(const FormatRow& row, int channels, bool cmyk = false) {
    File file(std::tmpfile());
    const auto writer = ImageIo::MakeImageWriter(ImageIo::ImageFormat(row), file.get());
    const Bytes samples(3 * static_cast<std::size_t>(channels), 77);
    if (!writer->Start(ImageShape{3, 2, channels, cmyk}, {}) || !writer->WriteRow(samples.data()) ||
        !writer->WriteRow(samples.data()) || !writer->Finish())
        return {};
    // libtiff seeks back to fill in offsets: the file ends where its end is, not where it stopped.
    std::fseek(file.get(), 0, SEEK_END);
    Bytes bytes(static_cast<std::size_t>(std::ftell(file.get())));
    std::rewind(file.get());
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return {};
    return bytes;
}

TEST(Registry, EveryExtensionLeadsToItsRow) {
    for (const FormatRow& row : ImageIo::Formats()) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.extensions.empty());
        for (const std::string extension : row.extensions) {
            for (const std::string& spelt : {extension, Upper(extension)}) {
                EXPECT_TRUE(ImageIo::NamesReadFormat("dir.x/a." + spelt)) << spelt;
                const auto byPath = ImageIo::FormatFromExtension("dir.x/a." + spelt);
                const auto byName = ImageIo::FormatFromName(spelt);
                if (Written(row)) {
                    EXPECT_EQ(byPath, ImageIo::ImageFormat(row)) << spelt;
                    EXPECT_EQ(byName, ImageIo::ImageFormat(row)) << spelt;
                } else {
                    // Read only: no output is written in it, whatever its name.
                    EXPECT_FALSE(byPath.has_value()) << spelt;
                    EXPECT_FALSE(byName.has_value()) << spelt;
                }
            }
        }
        if (Written(row)) {
            EXPECT_EQ(ImageIo::ExtensionOf(ImageIo::ImageFormat(row)),
                      std::string(".") + row.extensions.front());
        }
    }
    for (const char* path : {"a.sct", "a", "png", "a.png/b", "a.png.bak", "a.jpg", "a."})
        EXPECT_FALSE(ImageIo::NamesReadFormat(path)) << path;
}

// Each row's writer takes exactly the channels its row says; what it writes is told by its
// row's signature and by no other row's, and read back with the channels it was written with.
TEST(Registry, OwnOutputIsToldByItsSignatureAlone) {
    for (const FormatRow& row : ImageIo::Formats()) {
        if (!Written(row)) continue;
        for (int channels = 1; channels <= 4; ++channels) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(channels) + " channels");
            const Bytes bytes = WrittenBy(row, channels);
            ASSERT_EQ(!bytes.empty(), ImageIo::Takes(row.writes, channels));
            if (bytes.empty()) continue;
            std::vector<std::string> toldBy;
            for (const FormatRow& other : ImageIo::Formats())
                if (bytes.size() >= other.signatureBytes &&
                    other.isSignature(bytes.data(), other.signatureBytes))
                    toldBy.emplace_back(other.name);
            EXPECT_EQ(toldBy, std::vector<std::string>{row.name});
            File file = FileWith(bytes);
            const SctTest::ReadResult read = ReadAll(file.get());
            ASSERT_EQ(read.error, "");
            EXPECT_EQ(read.shape.channels, channels);
            EXPECT_TRUE(ImageIo::Takes(row.reads, channels));
        }
    }
    // The format read only, from a fixture: a 3 x 1 bitmap.
    const Bytes pbm = {'P', '4', '\n', '3', ' ', '1', '\n', 0xA0};
    const FormatRow& bitmap = Format("PBM").row();
    EXPECT_TRUE(bitmap.isSignature(pbm.data(), bitmap.signatureBytes));
    File file = FileWith(pbm);
    EXPECT_EQ(ReadAll(file.get()).error, "");
}

// A row that says it writes CMYK writes inks that its reader gives back as inks; one that
// does not refuses them rather than pass them off as colour and alpha.
TEST(Registry, RowsSayWhichKeepCmyk) {
    std::vector<std::string> writes, reads;
    for (const FormatRow& row : ImageIo::Formats()) {
        const ImageIo::ImageFormat format(row);
        if (ImageIo::ReadsCmyk(format)) reads.emplace_back(row.name);
        if (!Written(row)) {
            EXPECT_FALSE(ImageIo::WritesCmyk(format)) << row.name;
            continue;
        }
        SCOPED_TRACE(row.name);
        const Bytes bytes = WrittenBy(row, 4, true);
        ASSERT_EQ(!bytes.empty(), ImageIo::WritesCmyk(format));
        if (bytes.empty()) continue;
        writes.emplace_back(row.name);
        File file = FileWith(bytes);
        const SctTest::ReadResult read = ReadAll(file.get());
        ASSERT_EQ(read.error, "");
        EXPECT_TRUE(read.shape.cmyk);
        EXPECT_TRUE(ImageIo::ReadsCmyk(format));
    }
    const auto has = [](const std::vector<std::string>& names, const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const auto& [name, keeps] :
         {std::pair{"TIFF", true}, std::pair{"PAM", true}, std::pair{"PNG", false},
          std::pair{"PPM", false}, std::pair{"PGM", false}}) {
        EXPECT_EQ(has(writes, name), keeps) << name;
        EXPECT_EQ(has(reads, name), keeps) << name;
    }
}

// A file too short for the longest signature is still told by a shorter one.
TEST(Registry, ShortFilesAreToldByTheSignaturesThatFit) {
    struct Case {
        Bytes bytes;
        const char* error;  // the start of it
    };
    const Case cases[] = {
        {{'P', '5'}, "malformed PGM header"},
        {{'I', 'I', 42}, "not a PNG"},
        {{'I', 'I', 42, 0}, "malformed TIFF"},
        {{0x89, 'P', 'N', 'G'}, "not a PNG"},
        {{}, "not a PNG"},
    };
    for (const Case& c : cases) {
        File file = FileWith(c.bytes);
        const std::string error = ReadAll(file.get()).error;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// An image goes as it is where the format takes it, grey as colour where only colour is
// written, and nowhere that would lose colour or alpha.
TEST(Registry, ChannelPolicy) {
    struct Case {
        const char* format;
        int channels;
        std::optional<int> written;
    };
    const Case cases[] = {
        {"PNG", 1, 1},  {"PNG", 3, 3},  {"PNG", 4, 4},   {"PGM", 1, 1},   {"PGM", 3, {}},
        {"PGM", 2, {}}, {"PPM", 1, 3},  {"PPM", 2, {}},  {"PPM", 3, 3},   {"PAM", 2, 2},
        {"TIFF", 1, 1}, {"TIFF", 3, 3}, {"TIFF", 4, {}}, {"TIFF", 2, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImageIo::ChannelsWritten(Format(c.format), c.channels), c.written)
            << c.format << ", " << c.channels << " channels";
    // What the messages offer: a format read only is never offered as an output, nor one
    // without colour for a colour image.
    using ImageIo::FormatList;
    using ImageIo::Role;
    using ImageIo::Shown;
    const std::string written = FormatList(Role::Written, Shown::Extensions);
    EXPECT_NE(written.find(".pgm"), std::string::npos) << written;
    EXPECT_EQ(written.find(".pbm"), std::string::npos) << written;
    EXPECT_EQ(written.find(".pnm"), std::string::npos) << written;
    const std::string forColour = FormatList(Role::Written, Shown::Extension, 3);
    EXPECT_NE(forColour.find(".ppm"), std::string::npos) << forColour;
    EXPECT_EQ(forColour.find(".pgm"), std::string::npos) << forColour;
    EXPECT_NE(FormatList(Role::Read, Shown::Name).find("PBM"), std::string::npos);
}

TEST(Registry, ListsJoinAsProse) {
    const struct {
        std::vector<std::string> items;
        const char* joined;
    } cases[] = {{{}, ""}, {{"a"}, "a"}, {{"a", "b"}, "a or b"}, {{"a", "b", "c"}, "a, b or c"}};
    for (const auto& c : cases) EXPECT_EQ(ImageIo::JoinAsList(c.items), c.joined);
}

}  // namespace
