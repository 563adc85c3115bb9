// Fault sweeps: a request run again and again with its k-th operation of one kind (stream
// call, allocation, engine call) failing, k = 1, 2, ..., until a run no longer reaches the k-th.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace SctTest {

inline constexpr std::int64_t kSweepLimit = 100'000;

// run(k) sets the k-th operation to fail, runs the request, checks what that fault must give,
// and returns whether the request reached the k-th operation at all. The run that does not is
// the one without a fault, and must have checked success. Returns how many runs were faulted.
template <typename Run>
std::int64_t SweepFaults(std::string_view what, Run&& run) {
    for (std::int64_t k = 1; k <= kSweepLimit; ++k) {
        SCOPED_TRACE(testing::Message() << what << " " << k);
        if (!run(k)) return k - 1;
    }
    ADD_FAILURE() << what << ": the request still reached operation " << kSweepLimit;
    return kSweepLimit;
}

}  // namespace SctTest
