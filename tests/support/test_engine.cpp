// ClrInit, ClrConvert and ClrFree of the test engine. The work is the stand-in's, with the
// heap paused: the stand-in's handle is the engine's allocation, not the plug-in's.
#include "tests/support/test_engine.h"

#include <algorithm>
#include <cstring>

#include "platform/color/stand_in_engine.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/release_log.h"

namespace SctTest {

namespace Clr = Tessarine::ColorConversion;

// Flattens the record into plain integers, so that a copy taken at ClrInit can be compared with a
// later reading by a single !=.
RecordFields ReadRecord(const ClrParameters& record) {
    const auto* first =
        static_cast<const Clr::ClrFirstBlock*>(record.GetAddress(ClrParameters::kOffsetFirstBlock));
    const auto* second = static_cast<const Clr::ClrSecondBlock*>(
        record.GetAddress(ClrParameters::kOffsetSecondBlock));
    return {record.GetInt32(ClrParameters::kOffsetSize),
            record.GetInt32(ClrParameters::kOffsetVersion),
            record.GetInt32(ClrParameters::kOffsetSourceSpace),
            record.GetInt32(ClrParameters::kOffsetSourceBits),
            first != nullptr ? first->nValue : 0,
            second != nullptr ? second->nStructSize : 0,
            second != nullptr ? second->nFormat : 0,
            second != nullptr ? second->nValue : 0};
}

int TestEngine::Converted() const {
    return static_cast<int>(std::count_if(converts.begin(), converts.end(),
                                          [](const EngineConvert& c) { return c.status == 1; }));
}

TestEngine& Engine() {
    static TestEngine engine;
    return engine;
}

namespace {

// Counts a call; its status when it is the failing one, after raising when it is that one.
bool Faulted(std::int32_t& status) {
    TestEngine& engine = Engine();
    // One counter serves ClrInit and ClrConvert: after a single ClrInit, failCallAt = 3 hits the
    // second ClrConvert. Counting starts at 1, so the default of 0 matches no call.
    const std::int64_t call = ++engine.calls;
    // The throw leaves the caller before its push_back, so a raised call is counted in calls but
    // has no entry in inits or converts.
    if (call == engine.faults.raiseCallAt) throw HostError("engine raised");
    if (call != engine.faults.failCallAt) return false;
    status = engine.faults.failStatus;
    return true;
}

}  // namespace
}  // namespace SctTest

namespace Tessarine::ColorConversion {

std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                     ClrParameters* pParameters) {
    SctTest::TestEngine& engine = SctTest::Engine();
    SctTest::EngineInit init{nMode, nReserved, pParameters, {}, 0};
    if (pParameters != nullptr) init.fields = SctTest::ReadRecord(*pParameters);
    if (!SctTest::Faulted(init.status)) {
        SctTest::PausedHeap paused;
        init.status = StandIn::Init(phClr, nMode, nReserved, pParameters);
    }
    engine.inits.push_back(init);
    // A handle is added for an init of status 1 and for no other, in the same order; ClrFree
    // relies on this to pair the two lists.
    if (init.status == 1) engine.handles.push_back(*phClr);
    return init.status;
}

std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                        std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                        std::int32_t nReserved2) {
    SctTest::TestEngine& engine = SctTest::Engine();
    SctTest::EngineConvert call{hClr, {}, pDestination, nPixels, nRows, nReserved1, nReserved2, 0};
    // The source is copied because the caller may reuse its buffer for the next call. The copy is
    // nPixels times four bytes, so 3 pixels keep 12 bytes, whatever nRows is.
    if (pSource != nullptr && nPixels > 0)
        call.source.assign(pSource, pSource + 4 * static_cast<std::size_t>(nPixels));
    if (!SctTest::Faulted(call.status)) {
        if (engine.faults.copyPixels && pSource != nullptr && pDestination != nullptr &&
            nPixels >= 0) {
            std::memmove(pDestination, pSource, 4 * static_cast<std::size_t>(nPixels));
            call.status = 1;
        } else {
            call.status = StandIn::Convert(hClr, pSource, pDestination, nPixels, nRows, nReserved1,
                                           nReserved2);
        }
    }
    engine.converts.push_back(std::move(call));
    // call has been moved from, so the status is read back from the stored entry.
    return engine.converts.back().status;
}

std::int32_t ClrFree(ClrHandle hClr) {
    SctTest::TestEngine& engine = SctTest::Engine();
    SctTest::NoteRelease("ClrFree");
    engine.freed.push_back(hClr);
    // Checked at the moment of the call, since the stream may be closed later and the order would
    // no longer show.
    if (engine.stream != nullptr && engine.stream->OpenStreams() != 0) ++engine.freesBeforeClose;
    // The record of the ClrInit that handed this handle out, as it was then.
    for (std::size_t i = 0, h = 0; i < engine.inits.size(); ++i) {
        if (engine.inits[i].status != 1) continue;
        // h moves on at each successful init, matching or not. With init statuses 1, 0, 1 the
        // first and third entries pair with handles[0] and handles[1].
        if (engine.handles[h++] != hClr) continue;
        // The record is read again through the pointer kept at ClrInit, so it must still be alive
        // when the handle is freed.
        if (SctTest::ReadRecord(*engine.inits[i].record) != engine.inits[i].fields)
            engine.recordIntactAtFree = false;
    }
    SctTest::PausedHeap paused;
    const std::int32_t status = StandIn::Free(hClr);
    if (engine.faults.raiseInFree) throw SctTest::HostError("ClrFree raised");
    return status;
}

}  // namespace Tessarine::ColorConversion
