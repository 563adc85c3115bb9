// Faults injected into the header probe: every read of the host's stream coming up short in
// turn. The reads whose count is tested give RESULT_READ_FAILED; the sign reads at 1056, 1028
// and 1042, whose count is not tested, leave no "+" and give RESULT_BAD_FORMAT. The stream
// is the host's: the probe neither opens nor closes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/probe_request.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;

struct Kind {
    const char* name;
    std::uint8_t separations, units;
    std::int32_t pad;
};
constexpr Kind kKinds[] = {
    {"grey", 1, 1, 0}, {"RGB", 3, 0, 0}, {"CMYK", 4, 1, 0}, {"RGB padded", 3, 1, 1}};

TEST(InfoFaults, EveryReadComingUpShortInTurn) {
    for (const Kind& kind : kKinds) {
        SctTest::HeaderFields fields;
        fields.separations = kind.separations;
        fields.units = kind.units;
        const SctTest::Bytes file = SctTest::MakeFile(fields, kind.pad);
        SctTest::ProbeRequest reference;
        ASSERT_EQ(reference.Run(file), RESULT_OK) << kind.name;
        const std::vector<std::string> operations = reference.redirects.Log();

        const std::int64_t swept = SctTest::SweepFaults(kind.name, [&](std::int64_t k) {
            SctTest::ProbeRequest probe;
            probe.redirects.failAt = k;
            const std::int32_t status = probe.Run(file);
            EXPECT_EQ(probe.redirects.Opens(), 0);
            EXPECT_EQ(probe.redirects.Closes(), 0);
            EXPECT_EQ(probe.openStreamsAfter, 1);  // still the host's to close
            if (probe.redirects.Operations() < k) {
                EXPECT_EQ(status, RESULT_OK);
                return false;
            }
            const std::string& failed = operations[static_cast<std::size_t>(k - 1)];
            std::int32_t expected = RESULT_OK;
            if (failed.rfind("Read", 0) == 0) {
                const std::string& seek = operations[static_cast<std::size_t>(k - 2)];
                const bool untestedSign =
                    seek == "Seek 1056 0" || seek == "Seek 1028 0" || seek == "Seek 1042 0";
                expected = untestedSign ? RESULT_BAD_FORMAT : RESULT_READ_FAILED;
            }
            EXPECT_EQ(status, expected) << failed;
            // The probe stops at the failing read.
            if (expected != RESULT_OK) {
                EXPECT_EQ(probe.redirects.Operations(), k);
            }
            return true;
        });
        EXPECT_EQ(swept, static_cast<std::int64_t>(operations.size())) << kind.name;
    }
}

}  // namespace
