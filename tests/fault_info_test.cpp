// Faults injected into the header probe: every read of the host's stream coming up short in
// turn. The reads whose count is tested give RESULT_READ_FAILED; the sign reads at 1056, 1028
// and 1042, whose count is not tested, leave no "+" and give RESULT_BAD_FORMAT. The stream
// is the host's: the probe neither opens nor closes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;

struct Kind {
    const char* name;
    std::uint8_t separations, units;
    std::int32_t pad;
};
constexpr Kind kKinds[] = {
    {"grey", 1, 1, 0}, {"RGB", 3, 0, 0}, {"CMYK", 4, 1, 0}, {"RGB padded", 3, 1, 1}};

struct Probe {
    Tessarine::Platform::MemoryRedirects memory;
    SctTest::RecordingRedirects redirects{memory};
    FILEINFO info;

    std::int32_t Run(const SctTest::Bytes& file) {
        INFODISPATCH request;
        request.fd = memory.OpenView(file);
        request.pRedirects = &redirects;
        request.pInfo = &info;
        const std::int32_t status = Codec().fltInfo(&request);
        EXPECT_EQ(memory.OpenStreams(), 1);  // still the host's to close
        memory.Close(request.fd);
        return status;
    }
};

TEST(InfoFaults, EveryReadComingUpShortInTurn) {
    for (const Kind& kind : kKinds) {
        SctTest::HeaderFields fields;
        fields.separations = kind.separations;
        fields.units = kind.units;
        const SctTest::Bytes file = SctTest::MakeFile(fields, kind.pad);
        Probe reference;
        ASSERT_EQ(reference.Run(file), RESULT_OK) << kind.name;
        const std::vector<std::string> operations = reference.redirects.Log();

        for (std::int64_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(kind.name) + ", operation " + std::to_string(k));
            Probe probe;
            probe.redirects.failAt = k;
            const std::int32_t status = probe.Run(file);
            EXPECT_EQ(probe.redirects.Opens(), 0);
            EXPECT_EQ(probe.redirects.Closes(), 0);
            if (probe.redirects.Operations() < k) {
                EXPECT_EQ(k, static_cast<std::int64_t>(operations.size()) + 1);
                EXPECT_EQ(status, RESULT_OK);
                break;
            }
            ASSERT_LE(k, static_cast<std::int64_t>(operations.size()));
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
        }
    }
}

}  // namespace
