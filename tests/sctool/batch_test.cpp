// What a batch's time left rests on: the bytes done, with conversions still in flight counted
// at the pace the finished ones went.
#include <gtest/gtest.h>

#include <vector>

#include "sctool/run/batch.h"

namespace {

using Sctool::BytesDone;
using Sctool::InFlight;

struct BytesDoneCase {
    const char* name;
    std::uint64_t finishedBytes;
    double finishedSeconds;
    std::vector<InFlight> inFlight;
    double expected;
};

class BatchBytesDone : public testing::TestWithParam<BytesDoneCase> {};

TEST_P(BatchBytesDone, CountsWhatIsInFlight) {
    const BytesDoneCase& c = GetParam();
    EXPECT_DOUBLE_EQ(BytesDone(c.finishedBytes, c.finishedSeconds, c.inFlight), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchBytesDone,
    testing::Values(
        // No pace known yet: only what is finished.
        BytesDoneCase{"NothingFinished", 0, 0, {{1000, 5}}, 0},
        // 100 bytes a second: three files of 1000 bytes, 4 s into each, are 400 bytes along.
        BytesDoneCase{"AtThePaceOfTheFinished", 1000, 10, {{1000, 4}, {1000, 4}, {1000, 4}},
                      2200},
        // A file in flight counts at most as its size.
        BytesDoneCase{"NoMoreThanItsSize", 1000, 10, {{300, 4}}, 1300},
        BytesDoneCase{"NoneInFlight", 5000, 2, {}, 5000}),
    [](const testing::TestParamInfo<BytesDoneCase>& info) { return std::string(info.param.name); });

}  // namespace
