// One load request through Codec::fltLoad, as the host makes it: an in-memory file behind a
// recording stream, a recording row callback, the test engine and the recording heap, with
// faults set before Run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "host/status.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/entry_point.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"
#include "tests/support/test_engine.h"

namespace SctTest {

namespace Interfaces = Tessarine::Kernel::Codecs::Interfaces;

// An error of the host's own kind, deliberately not a std::exception.
struct RowError {
    std::int32_t row;
};

// One row as the callback received it.
struct LoadedRow {
    std::uint32_t flags;
    std::int32_t index;
    std::int32_t lines;
    Bytes bytes;  // the first keepBytes bytes of the buffer
    const std::uint8_t* buffer;
};

class LoadRequest {
public:
    static constexpr char16_t kName[] = u"image.sct";

    Tessarine::Platform::MemoryRedirects memory;
    RecordingRedirects redirects{memory};
    Tessarine::Platform::ScopedBitmap bitmap;
    Interfaces::FILEINFO info;

    // The row callback keeps keepBytes of every row, hands rows on to the host's
    // StoreRowCallback when storeRows, returns callbackStatus and raises RowError on row
    // raiseAtRow.
    std::size_t keepBytes = 0;
    bool storeRows = false;
    std::int32_t callbackStatus = Tessarine::Kernel::Codecs::RESULT_OK;
    std::int32_t raiseAtRow = -1;
    // Faults: the nothrow allocation numbered failAllocationAt gives null; the engine's are
    // set in the test engine when Run starts. Stream faults are set in `redirects`.
    std::int64_t failAllocationAt = 0;
    EngineFaults engineFaults;
    // Changes the request record just before fltLoad gets it (e.g. a field set to null).
    std::function<void(Interfaces::LOADDISPATCH&)> editRequest;
    // fltLoad, or another entry point, which must refuse the record.
    EntryPoint entry = &Tessarine::Kernel::Codecs::Codec::fltLoad;

    // What the run saw.
    std::vector<LoadedRow> rows;
    bool ownRecords = true;  // every callback got the request's FILEINFO, bitmap and user data
    HeapRecord heap;
    std::vector<std::string> releases;  // the release log of the run

    // Every release that calls the host raises after doing its work: Close and ClrFree.
    void RaiseInReleases() {
        redirects.raiseInClose = true;
        engineFaults.raiseInFree = true;
    }

    // fltLoad's status, or what it raised, raised again.
    std::int32_t Run(const Bytes& file);
    // The same through other redirects (wrapping `memory`, which holds the file).
    std::int32_t Run(const Bytes& file, Interfaces::KernelCodecsRedirects& via);

    // The stream log of a load of `file` without faults, which must succeed.
    static std::vector<std::string> FaultFreeLog(const Bytes& file);

    // The byte counts of the reads in the data area, in order.
    std::vector<std::int32_t> DataReads() const { return DataReads(redirects.Log()); }
    static std::vector<std::int32_t> DataReads(const std::vector<std::string>& log);
    std::vector<std::uint32_t> Flags() const;
    const TestEngine& engine() const { return Engine(); }

    // What every exit leaves: the stream closed once if it was opened, one ClrFree after the
    // close for each handle ClrInit handed out, and every recorded block freed.
    void ExpectReleased() const;

private:
    static std::int32_t Callback(Interfaces::FILEINFO* pFileInfo, Interfaces::BitmapHandle* pBitmap,
                                 std::uint8_t* pBuffer, std::uint32_t uFlags, std::int32_t nRow,
                                 std::int32_t nLines, void* pUserData);
};

// A header of the given counts, otherwise MakeHeader's.
HeaderFields Fields(std::int32_t separations, std::int32_t lines, std::int32_t pixels);

// One kind of file in a table of them: its counts, and pad bytes after every run (0 or 1).
struct LoadKind {
    const char* name;
    std::int32_t separations, lines, pixels, pad;
    Bytes File() const { return MakeFile(Fields(separations, lines, pixels), pad); }
};

}  // namespace SctTest
