// Errors raised inside host operations instead of being reported: each passes out of the
// entry point as it was raised, with the stream closed (unless Open itself raised), the
// save preparation released, the colour engine handle freed, and every block freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/status.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/load_request.h"
#include "tests/support/probe_request.h"
#include "tests/support/save_request.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using SctTest::LoadRequest;
using SctTest::RaisedBy;

// What a call raised: the message of a HostError, "row N" for a RowError, or "nothing".
std::string Raised(const std::function<void()>& call) {
    try {
        call();
    } catch (const SctTest::HostError& error) {
        return error.what();
    } catch (const SctTest::RowError& error) {
        return "row " + std::to_string(error.row);
    }
    return "nothing";
}

// Stream operation k of a request raises: the error passes out of the entry point as raised,
// a stream opened before it is closed, and everything is released. Whether the request
// reached operation k at all.
template <typename Request>
bool RaisedAt(std::int64_t k, const std::vector<std::string>& operations, Request& request,
              const std::function<void()>& run) {
    request.redirects.throwAt = k;
    const std::string raised = Raised(run);
    request.ExpectReleased();
    if (request.redirects.Operations() < k) {
        EXPECT_EQ(raised, "nothing");
        return false;
    }
    EXPECT_EQ(raised, RaisedBy(operations[static_cast<std::size_t>(k - 1)]));
    EXPECT_EQ(request.redirects.Opens(), k == 1 ? 0 : 1);
    return true;
}

constexpr SctTest::LoadKind kLoadKinds[] = {
    {"grey", 1, 2, 3, 0}, {"RGB", 3, 3, 2, 0}, {"CMYK", 4, 3, 2, 0}, {"CMYK padded", 4, 2, 3, 1}};

TEST(HostErrors, FromEveryStreamOperationOfALoad) {
    for (const SctTest::LoadKind& kind : kLoadKinds) {
        const SctTest::Bytes file = kind.File();
        const std::vector<std::string> operations = LoadRequest::FaultFreeLog(file);
        const std::int64_t swept = SctTest::SweepFaults(kind.name, [&](std::int64_t k) {
            LoadRequest load;
            return RaisedAt(k, operations, load, [&] { load.Run(file); });
        });
        EXPECT_EQ(swept, static_cast<std::int64_t>(operations.size())) << kind.name;
    }
}

TEST(HostErrors, FromTheRowCallbackAndTheEngine) {
    for (const SctTest::LoadKind& kind : kLoadKinds) {
        const SctTest::Bytes file = kind.File();
        if (kind.separations == 4) {
            SCOPED_TRACE(std::string(kind.name) + ", ClrInit");
            LoadRequest starting;
            starting.engineFaults.raiseCallAt = 1;
            EXPECT_EQ(Raised([&] { starting.Run(file); }), "engine raised");
            EXPECT_TRUE(starting.engine().handles.empty());
            starting.ExpectReleased();
        }
        for (std::int32_t row = 0; row < kind.lines; ++row) {
            SCOPED_TRACE(std::string(kind.name) + ", row " + std::to_string(row));
            LoadRequest load;
            load.raiseAtRow = row;
            EXPECT_EQ(Raised([&] { load.Run(file); }), "row " + std::to_string(row));
            EXPECT_EQ(load.rows.size(), static_cast<std::size_t>(row + 1));
            load.ExpectReleased();
            if (kind.separations != 4) continue;

            LoadRequest converting;
            converting.engineFaults.raiseCallAt = row + 2;  // ClrConvert of this row
            EXPECT_EQ(Raised([&] { converting.Run(file); }), "engine raised");
            EXPECT_EQ(converting.engine().handles.size(), 1u);
            converting.ExpectReleased();
        }
    }
}

TEST(HostErrors, FromEveryStreamOperationOfASave) {
    SctTest::SaveRequest reference;
    ASSERT_EQ(reference.Run(), RESULT_OK);
    const std::vector<std::string> operations = reference.redirects.OperationLog();
    const std::int64_t swept = SctTest::SweepFaults("operation", [&](std::int64_t k) {
        SctTest::SaveRequest save;
        return RaisedAt(k, operations, save, [&] { save.Run(); });
    });
    EXPECT_EQ(swept, static_cast<std::int64_t>(operations.size()));
}

TEST(HostErrors, FromSaveFileInit) {
    SctTest::SaveRequest save;
    save.preparation.raiseInInit = true;
    EXPECT_EQ(Raised([&] { save.Run(); }), "SaveFileInit raised");
    EXPECT_EQ(save.redirects.Operations(), 0);
    save.ExpectReleased();
}

TEST(HostErrors, FromEveryStreamOperationOfAnInformationRequest) {
    const SctTest::Bytes file = SctTest::MakeFile({});
    SctTest::ProbeRequest reference;
    ASSERT_EQ(reference.Run(file), RESULT_OK);
    const std::vector<std::string> operations = reference.redirects.Log();
    const std::int64_t swept = SctTest::SweepFaults("operation", [&](std::int64_t k) {
        SctTest::ProbeRequest probe;
        probe.redirects.throwAt = k;
        const std::string raised = Raised([&] { probe.Run(file); });
        EXPECT_EQ(probe.openStreamsAfter, 1);  // the host's stream, for the host to close
        EXPECT_EQ(probe.redirects.Closes(), 0);
        if (probe.redirects.Operations() < k) {
            EXPECT_EQ(raised, "nothing");
            return false;
        }
        EXPECT_EQ(raised, RaisedBy(operations[static_cast<std::size_t>(k - 1)]));
        return true;
    });
    EXPECT_EQ(swept, static_cast<std::int64_t>(operations.size()));
}

}  // namespace
