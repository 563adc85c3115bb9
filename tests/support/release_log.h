// One ordered list of what a request released, whoever saw it: the stream's Close, the save
// preparation's SaveFileClean, the colour engine's ClrFree and the frees of recorded blocks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/allocation_faults.h"

namespace SctTest {

struct ReleaseLog {
    bool on = false;
    std::vector<std::string> entries;
};
inline ReleaseLog gReleases;

inline void NoteRelease(std::string entry) {
    if (gReleases.on) gReleases.entries.push_back(std::move(entry));
}

// For the length of one request: the heap armed and the release log on. Both are handed
// back however the request ends.
class RecordedRun {
public:
    RecordedRun(std::int64_t failAllocationAt, HeapRecord& heap, std::vector<std::string>& releases)
        : heap_(heap), releases_(releases) {
        gReleases = {true, {}};
        ArmHeap(failAllocationAt);
    }
    ~RecordedRun() {
        heap_ = DisarmHeap();
        releases_ = std::move(gReleases.entries);
        gReleases = {};
    }
    RecordedRun(const RecordedRun&) = delete;
    RecordedRun& operator=(const RecordedRun&) = delete;

private:
    HeapRecord& heap_;
    std::vector<std::string>& releases_;
};

}  // namespace SctTest
