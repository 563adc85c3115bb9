// The image readers and writers as the tests drive them: files made of bytes, and every row
// of a file read back as 8-bit samples.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The least of an ICC profile that carries a description: the header, one tag, and the
// description as version 2 writes it (ASCII) or version 4 (UTF-16 from `utf16`).
inline ImageBytes IccProfileDescribed(std::string_view ascii, std::u16string_view utf16 = {}) {
    ImageBytes tag;
    const auto put32 = [](ImageBytes& out, std::size_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    const auto word = [](ImageBytes& out, const char* four) {
        out.insert(out.end(), four, four + 4);
    };
    if (utf16.empty()) {
        word(tag, "desc");
        put32(tag, 0);
        put32(tag, ascii.size() + 1);
        tag.insert(tag.end(), ascii.begin(), ascii.end());
        tag.push_back(0);
        tag.resize(tag.size() + 4 + 4 + 2 + 1 + 67);  // the Unicode and ScriptCode parts, empty
    } else {
        word(tag, "mluc");
        put32(tag, 0);
        put32(tag, 1);   // records
        put32(tag, 12);  // a record's size
        tag.insert(tag.end(), {'e', 'n', 'U', 'S'});
        put32(tag, utf16.size() * 2);
        put32(tag, 28);
        for (const char16_t unit : utf16) {
            tag.push_back(static_cast<std::uint8_t>(unit >> 8));
            tag.push_back(static_cast<std::uint8_t>(unit));
        }
    }
    ImageBytes profile(128);
    put32(profile, 1);
    word(profile, "desc");
    put32(profile, 128 + 4 + 12);
    put32(profile, tag.size());
    profile.insert(profile.end(), tag.begin(), tag.end());
    for (std::size_t i = 0; i < 4; ++i)
        profile[i] = static_cast<std::uint8_t>(profile.size() >> (24 - 8 * i));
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

}  // namespace SctTest
