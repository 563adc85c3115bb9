/*
 * Runs one load of an in-memory file with the faults a test has set, and keeps what came of it for
 * checking. Run resets the shared engine record, points a dispatch record at this object's own
 * members and calls the chosen entry point. Rows come back through Callback, which finds its
 * LoadRequest in pUserData. Flags, DataReads and ExpectReleased then read the collected rows, log
 * and counters.
 */
#include "tests/support/load_request.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "platform/kernel/callbacks.h"
#include "tests/support/release_log.h"

namespace SctTest {

namespace Platform = Tessarine::Platform;
using Tessarine::Kernel::Codecs::Codec;

HeaderFields Fields(std::int32_t separations, std::int32_t lines, std::int32_t pixels) {
    HeaderFields fields;
    // Only the low eight bits are kept, so 260 would become 4.
    fields.separations = static_cast<std::uint8_t>(separations);
    fields.lines = lines;
    fields.pixels = pixels;
    return fields;
}

std::int32_t LoadRequest::Run(const Bytes& file) { return Run(file, redirects); }

std::int32_t LoadRequest::Run(const Bytes& file, Interfaces::KernelCodecsRedirects& via) {
    memory.SetFile(kName, file);
    Engine() = {};
    Engine().faults = engineFaults;
    Engine().stream = &redirects;
    Interfaces::LOADDISPATCH request;
    request.pszFile = kName;
    request.pRedirects = &via;
    request.pBitmap = bitmap.get();
    request.pFileInfo = &info;
    request.pfnCallback = &LoadRequest::Callback;
    request.pUserData = this;
    if (editRequest) editRequest(request);
    // Declared last so that only the codec call is recorded; its destructor fills heap and
    // releases even when the call raises.
    const RecordedRun recording(failAllocationAt, heap, releases);
    return (Codec().*entry)(&request);
}

std::vector<std::string> LoadRequest::FaultFreeLog(const Bytes& file) {
    LoadRequest reference;
    EXPECT_EQ(reference.Run(file), Tessarine::Kernel::Codecs::RESULT_OK) << "without faults";
    return reference.redirects.Log();
}

std::vector<std::int32_t> LoadRequest::DataReads(const std::vector<std::string>& log) {
    std::vector<std::int32_t> counts;
    bool inData = false;
    for (const std::string& entry : log) {
        // The flag stays set: "Read 80", "Seek 2048 0", "Read 27", "Read 9" gives 27 and 9.
        if (entry == "Seek 2048 0") inData = true;
        if (inData && entry.rfind("Read ", 0) == 0) counts.push_back(std::stoi(entry.substr(5)));
    }
    return counts;
}

std::vector<std::uint32_t> LoadRequest::Flags() const {
    std::vector<std::uint32_t> flags;
    for (const LoadedRow& row : rows) flags.push_back(row.flags);
    return flags;
}

void LoadRequest::ExpectReleased() const {
    EXPECT_EQ(redirects.OpenStreams(), 0);
    EXPECT_EQ(redirects.Closes(), redirects.Opens());
    EXPECT_EQ(memory.OpenStreams(), 0);
    EXPECT_EQ(engine().freed, engine().handles);
    EXPECT_EQ(engine().freesBeforeClose, 0);
    EXPECT_TRUE(engine().recordIntactAtFree);
    EXPECT_EQ(heap.Live(), 0u);
}

std::int32_t LoadRequest::Callback(Interfaces::FILEINFO* pFileInfo,
                                   Interfaces::BitmapHandle* pBitmap, std::uint8_t* pBuffer,
                                   std::uint32_t uFlags, std::int32_t nRow, std::int32_t nLines,
                                   void* pUserData) {
    auto& load = *static_cast<LoadRequest*>(pUserData);
    if (pFileInfo != &load.info || pBitmap != load.bitmap.get()) load.ownRecords = false;
    // The buffer must hold at least keepBytes bytes. Rows are appended, and Run does not clear
    // earlier ones.
    load.rows.push_back({uFlags, nRow, nLines, Bytes(pBuffer, pBuffer + load.keepBytes), pBuffer});
    if (load.storeRows)
        Platform::StoreRowCallback(pFileInfo, pBitmap, pBuffer, uFlags, nRow, nLines, nullptr);
    // Raised last, so the failing row is already in rows.
    if (nRow == load.raiseAtRow) throw RowError{nRow};
    return load.callbackStatus;
}

}  // namespace SctTest
