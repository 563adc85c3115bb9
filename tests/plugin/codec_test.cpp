// The entry points: record type tests, statuses passed through, nothing kept between calls.
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/load_request.h"
#include "tests/support/probe_request.h"
#include "tests/support/save_request.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
using Tessarine::Platform::MemoryRedirects;

// The records are the fixtures' own, filled as a host fills them, with a file to read or a
// bitmap to write: a worker handed one would use it, so only the type test can refuse it. (A
// record smaller than the one expected leaves the fields past its end to chance: a missing test
// may then crash the run rather than fail a check.)
TEST(Codec, RefusesANullOrForeignRecordWithoutCallingItsWorker) {
    // The entry points are called through member pointers, so one loop covers all three with a new
    // Codec for each call.
    for (const SctTest::EntryPoint entry : {&Codec::fltInfo, &Codec::fltLoad, &Codec::fltSave})
        EXPECT_EQ((Codec().*entry)(nullptr), RESULT_INVALID_PARAMETER);

    // A file that loads without error when it is given to the right entry point, so a refusal
    // below cannot come from its contents.
    const SctTest::Bytes file = SctTest::MakeFile({});
    const struct {
        const char* what;
        SctTest::EntryPoint entry;
    } foreign[] = {{"fltLoad", &Codec::fltLoad}, {"fltSave", &Codec::fltSave}};
    for (const auto& c : foreign) {
        SctTest::ProbeRequest probe;
        // A marker value: a worker that filled in the file information would overwrite it.
        // Together with the empty log it shows that the record was refused before any work was
        // done.
        probe.info.Width = 77;
        probe.entry = c.entry;
        EXPECT_EQ(probe.Run(file), RESULT_INVALID_PARAMETER) << "INFODISPATCH to " << c.what;
        EXPECT_TRUE(probe.redirects.Log().empty()) << "INFODISPATCH to " << c.what;
        EXPECT_EQ(probe.info.Width, 77) << "INFODISPATCH to " << c.what;
    }
    // The type is borrowed from the unnamed struct above together with the array's length of two.
    // A third entry would not compile, and a missing one would leave a null entry point.
    const decltype(foreign) notLoad = {{"fltInfo", &Codec::fltInfo}, {"fltSave", &Codec::fltSave}};
    for (const auto& c : notLoad) {
        SctTest::LoadRequest load;
        load.entry = c.entry;
        EXPECT_EQ(load.Run(file), RESULT_INVALID_PARAMETER) << "LOADDISPATCH to " << c.what;
        // Each check watches another trace a worker could leave: calls on the file, rows
        // delivered, memory given to the bitmap, and handles opened in the color engine.
        EXPECT_TRUE(load.redirects.Log().empty()) << "LOADDISPATCH to " << c.what;
        EXPECT_TRUE(load.rows.empty()) << "LOADDISPATCH to " << c.what;
        EXPECT_FALSE(load.bitmap->Flags.Allocated) << "LOADDISPATCH to " << c.what;
        EXPECT_TRUE(load.engine().handles.empty()) << "LOADDISPATCH to " << c.what;
    }
    const decltype(foreign) notSave = {{"fltInfo", &Codec::fltInfo}, {"fltLoad", &Codec::fltLoad}};
    for (const auto& c : notSave) {
        SctTest::SaveRequest save;
        // Where a load worker would find its row callback.
        save.pfnCallback = [](BitmapHandle*, std::uint8_t*, std::int32_t, std::int32_t, void*) {
            return RESULT_OK;
        };
        save.entry = c.entry;
        EXPECT_EQ(save.Run(), RESULT_INVALID_PARAMETER) << "SAVEDISPATCH to " << c.what;
        EXPECT_TRUE(save.redirects.Log().empty()) << "SAVEDISPATCH to " << c.what;
        // The sum is zero only if neither of the host's two save callbacks was called.
        EXPECT_EQ(save.preparation.inits + save.preparation.cleans, 0)
            << "SAVEDISPATCH to " << c.what;
        EXPECT_FALSE(save.memory.HasFile(save.name)) << "SAVEDISPATCH to " << c.what;
    }
}

std::int32_t SaveFileInitReturning(std::int32_t status) {
    // The callback below captures nothing, so it cannot carry the status itself. It reads it from
    // this variable, which must be set before fltSave runs; each thread has its own.
    static thread_local std::int32_t result;
    result = status;
    SAVEDISPATCH save;
    MemoryRedirects memory;
    Tessarine::Platform::ScopedBitmap bitmap;
    save.pszFile = u"out.sct";
    save.pRedirects = &memory;
    save.pBitmap = bitmap.get();
    save.SaveFileInit = [](BitmapHandle*, BitmapHandle*&, std::int32_t, std::uint32_t&,
                           std::uint8_t*&, std::uint32_t, FILESAVECALLBACK, void*,
                           SAVEFILESTRUCT*&) { return result; };
    // The init callback above allocates nothing, so there is nothing to release here.
    save.SaveFileClean = [](BitmapHandle*, BitmapHandle*&, std::uint32_t&, std::uint8_t*&,
                            SAVEFILESTRUCT*&) {};
    return Codec().fltSave(&save);
}

TEST(Codec, PassesTheHostsStatusOnUnchanged) {
    // The smallest 32-bit value is the sharpest case, as it would not survive a change of sign or
    // a cut to fewer bits.
    for (const std::int32_t status : {0, -3, -1000, std::numeric_limits<std::int32_t>::min()})
        EXPECT_EQ(SaveFileInitReturning(status), status);
}

// Keeps the files, the information record and the bitmap from one request to the next, while the
// Codec is passed in. The same request can thus be given to a used Codec and to a fresh one. Both
// methods point their request at the one info, so a caller that wants to compare two results must
// copy it in between.
struct Requests {
    MemoryRedirects memory;
    FILEINFO info;
    Tessarine::Platform::ScopedBitmap bitmap;

    std::int32_t Info(Codec& codec, const std::u16string& name) {
        INFODISPATCH request;
        request.fd = memory.Open(name.c_str(), OpenMode::OpenExisting, OpenAccess::Read,
                                 OpenSharing::ShareRead);
        request.pRedirects = &memory;
        request.pInfo = &info;
        // The probe gets an open stream and leaves it open, so the caller closes it. The status is
        // held back until then, which closes the stream after a failed probe too.
        const std::int32_t status = codec.fltInfo(&request);
        memory.Close(request.fd);
        return status;
    }
    std::int32_t Load(Codec& codec, const std::u16string& name) {
        // Unlike the probe, a load is given a name and opens and closes the file on its own.
        LOADDISPATCH request;
        request.pszFile = name.c_str();
        request.pRedirects = &memory;
        request.pBitmap = bitmap.get();
        request.pFileInfo = &info;
        request.pfnCallback = Tessarine::Platform::StoreRowCallback;
        return codec.fltLoad(&request);
    }
};

// The probe tests a count of 0 before it reads the mask, the loader before it reads the mask
// too, but with another status: a stream cut inside the mask shows that neither reads it.
TEST(Codec, SeparationCountsGiveEachEntryPointItsOwnStatus) {
    const struct {
        std::uint8_t separations;
        std::size_t length;  // of the file, 0 for all of it
        std::int32_t info, load;
    } cases[] = {{0, 0, RESULT_BAD_FORMAT, RESULT_READ_FAILED},
                 {0, 1027, RESULT_BAD_FORMAT, RESULT_READ_FAILED},
                 {2, 0, RESULT_BAD_FORMAT, RESULT_BAD_FORMAT},
                 {3, 0, RESULT_OK, RESULT_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.separations} << " separations, " << c.length);
        SctTest::HeaderFields fields;
        fields.separations = c.separations;
        SctTest::Bytes file = SctTest::MakeFile(fields);
        // The cut keeps the first 1027 bytes; the other cases keep the whole file.
        if (c.length != 0) file.resize(c.length);
        SctTest::ProbeRequest probe;
        EXPECT_EQ(probe.Run(file), c.info);
        SctTest::LoadRequest load;
        EXPECT_EQ(load.Run(file), c.load);
        // With a count of 0 the last read must be a single byte, in the whole file and in the cut
        // one alike. The loader's log then ends with the close of the stream it opened, while the
        // probe's ends with the read.
        if (c.separations == 0) {
            EXPECT_EQ(probe.redirects.Log().back(), "Read 1");
            const std::vector<std::string> tail = {"Read 1", "Close"};
            EXPECT_EQ(std::vector<std::string>(load.redirects.Log().end() - 2,
                                               load.redirects.Log().end()),
                      tail);
        }
    }
}

TEST(Codec, AFailedRequestLeavesNothingBehind) {
    Requests requests;
    requests.memory.SetFile(u"good.sct", SctTest::MakeFile({}));
    SctTest::Bytes bad = SctTest::MakeFile({});
    // This one byte is the only difference from good.sct, and it is enough to make the load fail.
    SctTest::PutByte(bad, 1025, 5);
    requests.memory.SetFile(u"bad.sct", bad);

    Codec used;
    // The two failures come at different stages: the first after the file was opened, the second
    // because it cannot be opened.
    EXPECT_EQ(requests.Load(used, u"bad.sct"), RESULT_BAD_FORMAT);
    EXPECT_EQ(requests.Load(used, u"missing.sct"), RESULT_OPEN_FAILED);
    const std::int32_t afterFailures = requests.Info(used, u"good.sct");
    const FILEINFO infoAfterFailures = requests.info;

    Codec fresh;
    // Without this reset the values from the earlier probe would still be there, and the
    // comparisons would pass even if the fresh Codec wrote nothing.
    requests.info = {};
    EXPECT_EQ(requests.Info(fresh, u"good.sct"), afterFailures);
    EXPECT_EQ(requests.info.Width, infoAfterFailures.Width);
    EXPECT_EQ(requests.info.XResolution, infoAfterFailures.XResolution);
    // Also covers the failed load of bad.sct, which has to close its stream on the way out.
    EXPECT_EQ(requests.memory.OpenStreams(), 0);
}

}  // namespace
