// Errors raised inside host operations instead of being reported: each passes out of the
// entry point as it was raised, with the stream closed (unless Open itself raised), the
// save preparation released, the colour engine handle freed, and every block freed. A second
// error, raised by a release while the first is on its way out, is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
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

// Stream operation k of a request raises, once with quiet releases and once with every release
// that calls the host (Close, ClrFree, SaveFileClean) raising too: either way the error of
// operation k passes out of the entry point as raised, a stream opened before it is closed, and
// the same releases run in the same order. Without a fault the loud run raises what its Close
// raised. Whether the request reached operation k at all.
template <typename Request, typename Run>
bool RaisedAt(std::int64_t k, const std::vector<std::string>& operations, Run&& run) {
    Request quiet;
    quiet.redirects.throwAt = k;
    const std::string raised = Raised([&] { run(quiet); });
    quiet.ExpectReleased();

    Request loud;
    loud.redirects.throwAt = k;
    loud.RaiseInReleases();
    const std::string raisedFirst = Raised([&] { run(loud); });
    loud.ExpectReleased();
    EXPECT_EQ(loud.releases, quiet.releases);

    if (quiet.redirects.Operations() < k) {
        EXPECT_EQ(raised, "nothing");
        EXPECT_EQ(raisedFirst, "Close raised");
        return false;
    }
    EXPECT_EQ(raised, RaisedBy(operations[static_cast<std::size_t>(k - 1)]));
    EXPECT_EQ(raisedFirst, raised);
    EXPECT_EQ(quiet.redirects.Opens(), k == 1 ? 0 : 1);
    return true;
}

constexpr SctTest::LoadKind kLoadKinds[] = {
    {"grey", 1, 2, 3, 0}, {"RGB", 3, 3, 2, 0}, {"CMYK", 4, 3, 2, 0}, {"CMYK padded", 4, 2, 3, 1}};

TEST(HostErrors, FromEveryStreamOperationOfALoad) {
    for (const SctTest::LoadKind& kind : kLoadKinds) {
        const SctTest::Bytes file = kind.File();
        const std::vector<std::string> operations = LoadRequest::FaultFreeLog(file);
        const std::int64_t swept = SctTest::SweepFaults(kind.name, [&](std::int64_t k) {
            return RaisedAt<LoadRequest>(k, operations, [&](LoadRequest& load) { load.Run(file); });
        });
        EXPECT_EQ(swept, static_cast<std::int64_t>(operations.size())) << kind.name;
    }
}

// A load that `fault` sets up raises `expected`, with quiet releases and with every release
// raising as well, and releases the same in the same order either way; `check` looks at a run.
void ExpectLoadRaises(const SctTest::Bytes& file, const std::function<void(LoadRequest&)>& fault,
                      const std::string& expected,
                      const std::function<void(const LoadRequest&)>& check) {
    std::vector<std::string> quietReleases;
    for (const bool loud : {false, true}) {
        SCOPED_TRACE(loud ? "every release raising" : "quiet releases");
        LoadRequest load;
        fault(load);
        if (loud) load.RaiseInReleases();
        EXPECT_EQ(Raised([&] { load.Run(file); }), expected);
        check(load);
        load.ExpectReleased();
        if (loud)
            EXPECT_EQ(load.releases, quietReleases);
        else
            quietReleases = load.releases;
    }
}

TEST(HostErrors, FromTheRowCallbackAndTheEngine) {
    for (const SctTest::LoadKind& kind : kLoadKinds) {
        const SctTest::Bytes file = kind.File();
        if (kind.separations == 4) {
            SCOPED_TRACE(std::string(kind.name) + ", ClrInit");
            ExpectLoadRaises(
                file, [](LoadRequest& load) { load.engineFaults.raiseCallAt = 1; }, "engine raised",
                [](const LoadRequest& load) { EXPECT_TRUE(load.engine().handles.empty()); });
        }
        for (std::int32_t row = 0; row < kind.lines; ++row) {
            SCOPED_TRACE(std::string(kind.name) + ", row " + std::to_string(row));
            ExpectLoadRaises(
                file, [&](LoadRequest& load) { load.raiseAtRow = row; },
                "row " + std::to_string(row),
                [&](const LoadRequest& load) {
                    EXPECT_EQ(load.rows.size(), static_cast<std::size_t>(row + 1));
                });
            if (kind.separations != 4) continue;
            ExpectLoadRaises(
                file,
                [&](LoadRequest& load) {
                    load.engineFaults.raiseCallAt = row + 2;  // ClrConvert of this row
                },
                "engine raised",
                [](const LoadRequest& load) { EXPECT_EQ(load.engine().handles.size(), 1u); });
        }
    }
}

// A request that met no other error: the first release that raises passes out, and every
// release after it still runs, in the order of a quiet success.
TEST(HostErrors, FromTheReleasesOfASuccess) {
    const SctTest::Bytes file = kLoadKinds[2].File();
    LoadRequest quietLoad;
    ASSERT_EQ(quietLoad.Run(file), RESULT_OK);
    SctTest::SaveRequest quietSave;
    ASSERT_EQ(quietSave.Run(), RESULT_OK);
    const struct {
        bool close, second;  // Close raises; ClrFree of a load, SaveFileClean of a save raises
        const char* load;
        const char* save;
    } cases[] = {
        {true, false, "Close raised", "Close raised"},
        {false, true, "ClrFree raised", "SaveFileClean raised"},
        {true, true, "Close raised", "Close raised"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.load) + ", then " + c.save);
        LoadRequest load;
        load.redirects.raiseInClose = c.close;
        load.engineFaults.raiseInFree = c.second;
        EXPECT_EQ(Raised([&] { load.Run(file); }), c.load);
        EXPECT_EQ(load.rows.size(), quietLoad.rows.size());
        load.ExpectReleased();
        EXPECT_EQ(load.releases, quietLoad.releases);

        SctTest::SaveRequest save;
        save.redirects.raiseInClose = c.close;
        save.preparation.raiseInClean = c.second;
        EXPECT_EQ(Raised([&] { save.Run(); }), c.save);
        save.ExpectReleased();
        EXPECT_EQ(save.releases, quietSave.releases);
        EXPECT_TRUE(std::ranges::equal(save.File(), quietSave.File()));
    }
}

// A host may make a request from a destructor while an error of its own is in flight: the
// request's own first error still passes out to it.
TEST(HostErrors, FromARequestMadeWhileTheHostUnwinds) {
    struct RunsWhenDestroyed {
        const std::function<void()>& request;
        std::string& raised;
        ~RunsWhenDestroyed() { raised = Raised(request); }
    };
    const SctTest::Bytes file = kLoadKinds[2].File();
    const struct {
        const char* what;
        std::function<void()> request;
        const char* raised;
    } cases[] = {
        {"load, ClrFree raising",
         [&] {
             LoadRequest load;
             load.engineFaults.raiseInFree = true;
             load.Run(file);
         },
         "ClrFree raised"},
        {"save, SaveFileClean raising",
         [] {
             SctTest::SaveRequest save;
             save.preparation.raiseInClean = true;
             save.Run();
         },
         "SaveFileClean raised"},
        {"save, the title's Write and every release raising",
         [] {
             SctTest::SaveRequest save;
             save.redirects.throwAt = 3;
             save.RaiseInReleases();
             save.Run();
         },
         "Write raised"},
    };
    for (const auto& c : cases) {
        std::string raised;
        try {
            const RunsWhenDestroyed host{c.request, raised};
            throw std::runtime_error("the host's own");
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "the host's own");
        }
        EXPECT_EQ(raised, c.raised) << c.what;
    }
}

TEST(HostErrors, FromEveryStreamOperationOfASave) {
    SctTest::SaveRequest reference;
    ASSERT_EQ(reference.Run(), RESULT_OK);
    const std::vector<std::string> operations = reference.redirects.OperationLog();
    const std::int64_t swept = SctTest::SweepFaults("operation", [&](std::int64_t k) {
        return RaisedAt<SctTest::SaveRequest>(k, operations,
                                              [](SctTest::SaveRequest& save) { save.Run(); });
    });
    EXPECT_EQ(swept, static_cast<std::int64_t>(operations.size()));
}

TEST(HostErrors, FromSaveFileInit) {
    for (const bool loud : {false, true}) {
        SCOPED_TRACE(loud ? "SaveFileClean raising too" : "SaveFileClean quiet");
        SctTest::SaveRequest save;
        save.preparation.raiseInInit = true;
        if (loud) save.RaiseInReleases();
        EXPECT_EQ(Raised([&] { save.Run(); }), "SaveFileInit raised");
        EXPECT_EQ(save.redirects.Operations(), 0);
        save.ExpectReleased();
    }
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
