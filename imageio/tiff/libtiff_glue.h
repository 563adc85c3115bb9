// What the TIFF reader and writer share: libtiff's messages kept in their own strings, never
// on standard error, and the procs through which libtiff reaches the caller's FILE*.
#pragma once

#include <sys/types.h>
#include <tiffio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace Tessarine::ImageIo::Tiff {

// Its first error and last warning during one call from here, and every warning (up to a few)
// until they are taken.
struct Messages {
    static constexpr std::size_t kMostWarnings = 16;

    std::string error;
    std::string warning;
    std::vector<std::string> warnings;

    void Clear() {
        error.clear();
        warning.clear();
    }
    void Warn(std::string text) {
        warning = text;
        if (warnings.size() < kMostWarnings &&
            std::find(warnings.begin(), warnings.end(), text) == warnings.end())
            warnings.push_back(std::move(text));
    }
    std::string Say(const std::string& otherwise) const {
        if (!error.empty()) return error;
        return !warning.empty() ? warning : otherwise;
    }
};

// Clears `messages` and gathers into them whatever libtiff says on this thread until the
// scope ends.
class Listening {
public:
    explicit Listening(Messages& messages);
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

private:
    Messages* outer_;
};

// A handle's options, which send its messages to `messages`.
struct OpenOptions {
    // `limit`: the most libtiff may take in one allocation; 0 for its own default.
    OpenOptions(Messages& messages, std::uint64_t limit);
    ~OpenOptions();
    OpenOptions(const OpenOptions&) = delete;
    OpenOptions& operator=(const OpenOptions&) = delete;

    TIFFOpenOptions* options;
};

// The caller's file, from `base` (the offset of the TIFF's first byte) on.
struct FileHandle {
    std::FILE* file = nullptr;
    off_t base = 0;
    int error = 0;         // errno of the last failed transfer
    bool discard = false;  // the image is abandoned: writes go nowhere
};

inline constexpr toff_t kBadOffset = static_cast<toff_t>(-1);

// libtiff's procs over a FileHandle.
tmsize_t FileRead(thandle_t handle, void* buffer, tmsize_t size);
tmsize_t FileWrite(thandle_t handle, void* buffer, tmsize_t size);
toff_t FileSeek(thandle_t handle, toff_t offset, int whence);
toff_t FileSize(thandle_t handle);

// The file stays the caller's.
int CloseNothing(thandle_t);
int MapNothing(thandle_t, void**, toff_t*);
void UnmapNothing(thandle_t, void*, toff_t);

}  // namespace Tessarine::ImageIo::Tiff
