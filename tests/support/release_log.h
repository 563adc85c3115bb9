// One ordered list of what a request released, whoever saw it: the stream's Close, the save
// preparation's SaveFileClean, the colour engine's ClrFree and the frees of recorded blocks.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace SctTest {

struct ReleaseLog {
    bool on = false;
    std::vector<std::string> entries;
};
inline ReleaseLog gReleases;

inline void NoteRelease(std::string entry) {
    if (gReleases.on) gReleases.entries.push_back(std::move(entry));
}

}  // namespace SctTest
