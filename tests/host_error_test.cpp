// Errors raised inside host operations instead of being reported: each passes out of the
// entry point as it was raised, with the stream closed (unless Open itself raised), the
// save preparation released, the colour engine handle freed, and nothing leaked (the
// sanitizer build's LeakSanitizer shows leaks).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "host/color_conversion.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/real_engine.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

// An error of the host's own kind, deliberately not a std::exception.
struct RowError {
    std::int32_t row;
};

// The colour engine as the plug-in finds it: this program's definitions below count handles
// and can raise in ClrConvert; the work is the stand-in engine's.
struct Engine {
    const SctTest::RecordingRedirects* redirects = nullptr;
    bool raiseInInit = false;
    std::int32_t raiseAtConvert = -1;  // 0-based ClrConvert call that raises
    std::int32_t converts = 0;
    int inits = 0;
    int frees = 0;
    int freesBeforeClose = 0;
};
Engine gEngine;

}  // namespace

namespace Tessarine::ColorConversion {

std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                     ClrParameters* pParameters) {
    static const auto real = SctTest::RealEngine<decltype(&ClrInit)>(
        "_ZN9Tessarine15ColorConversion7ClrInitEPPviiPNS0_13ClrParametersE");
    if (gEngine.raiseInInit) throw SctTest::HostError("engine raised");
    const std::int32_t status = real(phClr, nMode, nReserved, pParameters);
    if (status == 1) ++gEngine.inits;
    return status;
}

std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                        std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                        std::int32_t nReserved2) {
    static const auto real = SctTest::RealEngine<decltype(&ClrConvert)>(
        "_ZN9Tessarine15ColorConversion10ClrConvertEPvPKhPhiiii");
    if (gEngine.converts++ == gEngine.raiseAtConvert) throw SctTest::HostError("engine raised");
    return real(hClr, pSource, pDestination, nPixels, nRows, nReserved1, nReserved2);
}

std::int32_t ClrFree(ClrHandle hClr) {
    static const auto real =
        SctTest::RealEngine<decltype(&ClrFree)>("_ZN9Tessarine15ColorConversion7ClrFreeEPv");
    ++gEngine.frees;
    if (gEngine.redirects != nullptr && gEngine.redirects->OpenStreams() != 0)
        ++gEngine.freesBeforeClose;
    return real(hClr);
}

}  // namespace Tessarine::ColorConversion

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

constexpr char16_t kName[] = u"image.sct";

// What a call raised: the message of a HostError, "row N" for a RowError, or "nothing".
std::string Raised(const std::function<void()>& call) {
    try {
        call();
    } catch (const SctTest::HostError& error) {
        return error.what();
    } catch (const RowError& error) {
        return "row " + std::to_string(error.row);
    }
    return "nothing";
}

// "Read raised" for the entry "Read 11": the message RecordingRedirects raises with.
std::string MessageFor(const std::string& operation) {
    return operation.substr(0, operation.find(' ')) + " raised";
}

struct LoadKind {
    const char* name;
    std::int32_t separations, lines, pixels, pad;
};
constexpr LoadKind kLoadKinds[] = {
    {"grey", 1, 2, 3, 0}, {"RGB", 3, 3, 2, 0}, {"CMYK", 4, 3, 2, 0}, {"CMYK padded", 4, 2, 3, 1}};

struct Load {
    Platform::MemoryRedirects memory;
    SctTest::RecordingRedirects redirects{memory};
    Platform::ScopedBitmap bitmap;
    FILEINFO info;
    std::int32_t raiseAtRow = -1;

    explicit Load(const LoadKind& kind) {
        SctTest::HeaderFields fields;
        fields.separations = static_cast<std::uint8_t>(kind.separations);
        fields.lines = kind.lines;
        fields.pixels = kind.pixels;
        memory.SetFile(kName, SctTest::MakeFile(fields, kind.pad));
    }

    std::int32_t Run(Engine engine = {}) {
        gEngine = engine;
        gEngine.redirects = &redirects;
        LOADDISPATCH request;
        request.pszFile = kName;
        request.pRedirects = &redirects;
        request.pBitmap = bitmap.get();
        request.pFileInfo = &info;
        request.pfnCallback = &Load::Row;
        request.pUserData = this;
        return Codec().fltLoad(&request);
    }

    void ExpectReleased() const {
        EXPECT_EQ(redirects.OpenStreams(), 0);
        EXPECT_EQ(gEngine.frees, gEngine.inits);
        EXPECT_EQ(gEngine.freesBeforeClose, 0);
    }

private:
    static std::int32_t Row(FILEINFO* pFileInfo, BitmapHandle* pBitmap, std::uint8_t* pBuffer,
                            std::uint32_t uFlags, std::int32_t nRow, std::int32_t nLines,
                            void* pUserData) {
        if (nRow == static_cast<Load*>(pUserData)->raiseAtRow) throw RowError{nRow};
        return Platform::StoreRowCallback(pFileInfo, pBitmap, pBuffer, uFlags, nRow, nLines,
                                          nullptr);
    }
};

TEST(HostErrors, FromEveryStreamOperationOfALoad) {
    for (const LoadKind& kind : kLoadKinds) {
        Load reference(kind);
        ASSERT_EQ(reference.Run(), RESULT_OK) << kind.name;
        const std::vector<std::string> operations = reference.redirects.Log();
        for (std::size_t k = 1; k <= operations.size(); ++k) {
            SCOPED_TRACE(std::string(kind.name) + ", operation " + std::to_string(k));
            Load load(kind);
            load.redirects.throwAt = static_cast<std::int64_t>(k);
            EXPECT_EQ(Raised([&] { load.Run(); }), MessageFor(operations[k - 1]));
            EXPECT_EQ(load.redirects.Opens(), k == 1 ? 0 : 1);
            load.ExpectReleased();
        }
    }
}

TEST(HostErrors, FromTheRowCallbackAndTheEngine) {
    for (const LoadKind& kind : kLoadKinds) {
        if (kind.separations == 4) {
            SCOPED_TRACE(std::string(kind.name) + ", ClrInit");
            Load starting(kind);
            Engine engine;
            engine.raiseInInit = true;
            EXPECT_EQ(Raised([&] { starting.Run(engine); }), "engine raised");
            EXPECT_EQ(gEngine.inits, 0);
            starting.ExpectReleased();
        }
        for (std::int32_t row = 0; row < kind.lines; ++row) {
            SCOPED_TRACE(std::string(kind.name) + ", row " + std::to_string(row));
            Load load(kind);
            load.raiseAtRow = row;
            EXPECT_EQ(Raised([&] { load.Run(); }), "row " + std::to_string(row));
            load.ExpectReleased();
            if (kind.separations != 4) continue;

            Load converting(kind);
            Engine engine;
            engine.raiseAtConvert = row;
            EXPECT_EQ(Raised([&] { converting.Run(engine); }), "engine raised");
            EXPECT_EQ(gEngine.inits, 1);
            converting.ExpectReleased();
        }
    }
}

// The host's save preparation around the stand-in's; it can raise in SaveFileInit.
struct Preparation {
    const SctTest::RecordingRedirects* redirects = nullptr;
    bool raiseInInit = false;
    int inits = 0;
    int cleans = 0;
    int openStreamsAtClean = -1;
};
Preparation gPreparation;

std::int32_t RaisingSaveFileInit(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute,
                                 std::int32_t nBits, std::uint32_t& uFlags,
                                 std::uint8_t*& pRowBuffer, std::uint32_t uReserved,
                                 FILESAVECALLBACK pfnCallback, void* pUserData,
                                 SAVEFILESTRUCT*& pSaveFile) {
    ++gPreparation.inits;
    if (gPreparation.raiseInInit) throw SctTest::HostError("SaveFileInit raised");
    return Platform::SaveFileInit(pBitmap, pSubstitute, nBits, uFlags, pRowBuffer, uReserved,
                                  pfnCallback, pUserData, pSaveFile);
}

void CountingSaveFileClean(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute, std::uint32_t& uFlags,
                           std::uint8_t*& pRowBuffer, SAVEFILESTRUCT*& pSaveFile) {
    ++gPreparation.cleans;
    gPreparation.openStreamsAtClean = gPreparation.redirects->OpenStreams();
    Platform::SaveFileClean(pBitmap, pSubstitute, uFlags, pRowBuffer, pSaveFile);
}

struct Save {
    Platform::MemoryRedirects memory;
    SctTest::RecordingRedirects redirects{memory};
    Platform::ScopedBitmap bitmap;

    Save() {
        EXPECT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), bitmap->uStructSize, 3, 2, 24),
                  RESULT_OK);
    }

    std::int32_t Run(Preparation preparation = {}) {
        gPreparation = preparation;
        gPreparation.redirects = &redirects;
        SAVEDISPATCH request;
        request.pszFile = u"out.sct";
        request.pRedirects = &redirects;
        request.pBitmap = bitmap.get();
        request.nBits = 24;
        request.SaveFileInit = RaisingSaveFileInit;
        request.SaveFileClean = CountingSaveFileClean;
        return Codec().fltSave(&request);
    }

    // The stream closed, then the save preparation released once.
    void ExpectReleased() const {
        EXPECT_EQ(redirects.OpenStreams(), 0);
        EXPECT_EQ(gPreparation.inits, 1);
        EXPECT_EQ(gPreparation.cleans, 1);
        EXPECT_EQ(gPreparation.openStreamsAtClean, 0);
    }
};

TEST(HostErrors, FromEveryStreamOperationOfASave) {
    Save reference;
    ASSERT_EQ(reference.Run(), RESULT_OK);
    std::vector<std::string> operations;  // one entry per operation: the log merges writes
    for (const std::string& entry : reference.redirects.Log()) {
        if (entry.rfind("Write 1 x", 0) == 0)
            operations.insert(operations.end(), std::stoul(entry.substr(9)), "Write 1");
        else
            operations.push_back(entry);
    }
    for (std::size_t k = 1; k <= operations.size(); ++k) {
        SCOPED_TRACE("operation " + std::to_string(k) + ", " + operations[k - 1]);
        Save save;
        save.redirects.throwAt = static_cast<std::int64_t>(k);
        EXPECT_EQ(Raised([&] { save.Run(); }), MessageFor(operations[k - 1]));
        EXPECT_EQ(save.redirects.Opens(), k == 1 ? 0 : 1);
        save.ExpectReleased();
    }
}

TEST(HostErrors, FromSaveFileInit) {
    Save save;
    Preparation preparation;
    preparation.raiseInInit = true;
    EXPECT_EQ(Raised([&] { save.Run(preparation); }), "SaveFileInit raised");
    EXPECT_EQ(save.redirects.Operations(), 0);
    save.ExpectReleased();
}

TEST(HostErrors, FromEveryStreamOperationOfAnInformationRequest) {
    const SctTest::Bytes file = SctTest::MakeFile({});
    auto probe = [&](SctTest::RecordingRedirects& redirects, Platform::MemoryRedirects& memory) {
        FILEINFO info;
        INFODISPATCH request;
        request.fd = memory.OpenView(file);
        request.pRedirects = &redirects;
        request.pInfo = &info;
        return Codec().fltInfo(&request);
    };
    Platform::MemoryRedirects referenceMemory;
    SctTest::RecordingRedirects reference(referenceMemory);
    ASSERT_EQ(probe(reference, referenceMemory), RESULT_OK);
    for (std::size_t k = 1; k <= reference.Log().size(); ++k) {
        SCOPED_TRACE("operation " + std::to_string(k));
        Platform::MemoryRedirects memory;
        SctTest::RecordingRedirects redirects(memory);
        redirects.throwAt = static_cast<std::int64_t>(k);
        EXPECT_EQ(Raised([&] { probe(redirects, memory); }), MessageFor(reference.Log()[k - 1]));
        EXPECT_EQ(memory.OpenStreams(), 1);  // the host's stream, for the host to close
        EXPECT_EQ(redirects.Closes(), 0);
    }
}

}  // namespace
