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

// Every row of the file as 8-bit samples through sctool's reader, or its error.
struct ReadResult {
    ImageIo::ImageShape shape;
    int sourceBits = 0;
    ImageBytes samples;
    std::string error;
    std::vector<std::string> notes;  // once every row is read, or the read failed
};

inline ReadResult ReadAll(std::FILE* file, const ImageIo::ReaderOptions& options = {}) {
    ReadResult result;
    const auto reader = ImageIo::OpenImageReader(file, result.error, options);
    if (reader == nullptr) return result;
    result.shape = reader->shape();
    result.sourceBits = reader->sourceBits();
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
