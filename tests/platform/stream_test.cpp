// The stand-in kernel's streams against the host's stream contract, once for each kind: file
// streams in a temporary directory and memory streams over named files. Then what only one
// kind does: the file streams' buffer, full disks and commits, the memory streams' views.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel/file_stream.h"
#include "platform/kernel/memory_stream.h"
#include "platform/text/utf.h"

namespace {

namespace fs = std::filesystem;
using Tessarine::Platform::FileRedirects;
using Tessarine::Platform::MemoryRedirects;
using Tessarine::Platform::Utf8ToUtf16;
using StreamHandle = Tessarine::Kernel::Codecs::Interfaces::StreamHandle;
using Bytes = std::vector<std::uint8_t>;

// Copies characters one for one, with no terminator added, so zero bytes and bytes above 0x7F
// arrive unchanged.
Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A fresh directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place and needs a writable, terminated buffer, hence a
        // std::string and data(). The name it makes is unique, so test processes running side by
        // side do not share a directory.
        std::string pattern = (fs::temp_directory_path() / "platform_stream_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("no temporary directory");
        dir_ = pattern;
    }
    ~TempDir() { fs::remove_all(dir_); }
    // A copy would name the same directory, and whichever of the two went first would remove it
    // from under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path(std::string_view name) const { return (dir_ / name).string(); }
    // Streams are opened by UTF-16 name, so the whole path is converted, directory included. Put
    // and Contents use the bytes of Path directly; both routes reach one file only if the
    // conversion loses nothing.
    std::u16string Name(std::string_view name) const { return Utf8ToUtf16(Path(name)); }
    // The temporary ofstream is closed at the end of the statement, so the bytes are in the file
    // before the next line runs. An existing file is truncated first.
    void Put(std::string_view name, std::string_view text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // A file that cannot be opened gives an empty string here, the same as an empty file. A caller
    // that must tell the two apart has to ask for existence first.
    std::string Contents(std::string_view name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no set order; sorting lets a test compare the result with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

protected:
    fs::path dir_;
};

// What the contract tests need of a kind of stream: its redirects, names of files, and the
// bytes of a file (none when it does not exist).
// File streams that map every file opened for reading only, wherever the directory is.
FileRedirects::Options MapEveryRead() {
    FileRedirects::Options options;
    // The threshold is inclusive, so 1 maps a file of a single byte. Zero is not a lower
    // threshold: Buffer() below sets it to have no maps.
    options.mapThreshold = 1;
    // The temporary directory may itself be on a tmpfs, where files are read through the buffer
    // unless this is set.
    options.mapTmpfs = true;
    return options;
}

// StreamContract is written against the members redirects, Name, Put and Bytes, which MemoryKind
// matches without a common base. As a base class, the directory is made before the redirects and
// removed after them.
class FileKind : public TempDir {
public:
    explicit FileKind(FileRedirects::Options options = {}) : redirects(options) {}
    FileRedirects redirects;
    std::optional<std::string> Bytes(std::string_view name) const {
        // Contents alone would report a missing file as "", and a test could not tell a refused
        // creation from an empty file.
        if (!fs::exists(Path(name))) return std::nullopt;
        return Contents(name);
    }
};

// Needs its own default constructor because the fixture and some tests create a kind without
// arguments. Streams opened for writing are not mapped in this kind either; they take the buffered
// path.
class MappedFileKind : public FileKind {
public:
    MappedFileKind() : FileKind(MapEveryRead()) {}
};

class MemoryKind {
public:
    MemoryRedirects redirects;
    std::u16string Name(std::string_view name) const { return Utf8ToUtf16(name); }
    void Put(std::string_view name, std::string_view text) {
        redirects.SetFile(Name(name), ToBytes(text));
    }
    std::optional<std::string> Bytes(std::string_view name) const {
        // FileBytes gives an empty range for a name it does not have, so existence is asked first,
        // as in FileKind.
        if (!redirects.HasFile(Name(name))) return std::nullopt;
        const auto bytes = redirects.FileBytes(Name(name));
        return std::string(bytes.begin(), bytes.end());
    }
};

// On a stream of "0123456789" opened for reading and writing: a write over bytes already read
// is what a later read sees.
void ExpectReadsSeeEarlierWrites(Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects& io,
                                 StreamHandle stream) {
    // Needs a stream of at least eight bytes, and leaves it open for the caller to close. The
    // first read takes "2345" and ends at 6; four back is 2, "ab" replaces "23", and the next read
    // goes on from 4 with "4567". A stream that kept bytes read ahead without updating them would
    // give "0123" at the end.
    char four[4];
    EXPECT_EQ(io.Seek(stream, 2, 0), 2);
    EXPECT_EQ(io.Read(stream, four, 4), 4u);
    EXPECT_EQ(io.Seek(stream, -4, 1), 2);
    EXPECT_EQ(io.Write(stream, "ab", 2), 2u);
    EXPECT_EQ(io.Read(stream, four, 4), 4u);
    EXPECT_EQ(std::string(four, 4), "4567");
    EXPECT_EQ(io.Seek(stream, 0, 0), 0);
    EXPECT_EQ(io.Read(stream, four, 4), 4u);
    EXPECT_EQ(std::string(four, 4), "01ab");
}

// GoogleTest makes a new fixture for each test, so each starts with its own kind and no files. The
// base depends on the type parameter, which is why the tests reach its members through this->.
template <typename Kind>
class StreamContract : public testing::Test {
protected:
    Kind kind;
    StreamHandle Open(std::string_view name, std::int32_t mode, std::int32_t access,
                      std::int32_t sharing) {
        // The converted name is a temporary that lives until Open returns, so its c_str() is valid
        // for the whole call.
        return kind.redirects.Open(kind.Name(name).c_str(), mode, access, sharing);
    }
    // The file "f" made with these bytes, then opened.
    StreamHandle OpenMade(std::string_view bytes, std::int32_t mode, std::int32_t access,
                          std::int32_t sharing) {
        kind.Put("f", bytes);
        return Open("f", mode, access, sharing);
    }
};

// Gives the instances readable suffixes, such as StreamContract/File, in place of indexes.
// is_same_v asks for the exact type, so MappedFileKind does not count as a FileKind although it
// derives from it.
struct KindNames {
    template <typename Kind>
    static std::string GetName(int) {
        if (std::is_same_v<Kind, FileKind>) return "File";
        return std::is_same_v<Kind, MappedFileKind> ? "MappedFile" : "Memory";
    }
};
using Kinds = testing::Types<FileKind, MappedFileKind, MemoryKind>;
// Has to stand before the first TYPED_TEST of the suite. Each of those tests then runs once for
// each type in Kinds.
TYPED_TEST_SUITE(StreamContract, Kinds, KindNames);

TYPED_TEST(StreamContract, OpensByTheHostsNumbers) {
    // Mode 3 opens what exists and mode 2 creates or empties; modes 0, 1 and 4 are refused. Access
    // 1 reads and 3 reads and writes, while 0, 2 and 4 are refused, 2 even on a file that exists.
    const struct {
        std::int32_t mode, access, sharing;
        bool exists, opens;
    } cases[] = {
        {3, 1, 1, true, true},  {3, 3, 2, true, true},  {3, 1, 1, false, false},
        {2, 3, 2, false, true}, {2, 3, 2, true, true},  {2, 1, 1, false, true},
        {3, 1, 7, true, true},  // sharing is not enforced here
        {1, 1, 1, true, false}, {4, 1, 1, true, false}, {0, 3, 2, false, false},
        {3, 2, 1, true, false}, {3, 0, 1, true, false}, {2, 4, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.access << " " << c.sharing);
        // A kind of its own for each row, not the fixture's, so that a file left by one row cannot
        // decide the next.
        TypeParam kind;
        if (c.exists) kind.Put("f", "old");
        const StreamHandle stream =
            kind.redirects.Open(kind.Name("f").c_str(), c.mode, c.access, c.sharing);
        EXPECT_EQ(stream != nullptr, c.opens);
        if (stream != nullptr) kind.redirects.Close(stream);
        // Created or truncated when opened for creation; nothing made when refused.
        std::optional<std::string> expected;
        // Row {2, 3, 2, true} turns "old" into "", and {3, 2, 1, true} leaves "old". Row {2, 4, 2,
        // false} must leave no file at all, so a bad access has to be refused before anything is
        // created.
        if (c.exists || c.opens) expected = c.opens && c.mode == 2 ? "" : "old";
        EXPECT_EQ(kind.Bytes("f"), expected);
    }
}

TYPED_TEST(StreamContract, RefusesNoName) {
    // Both modes are tried because creation and opening could treat a null name differently;
    // neither may read through it.
    for (const std::int32_t mode : {2, 3}) {
        EXPECT_EQ(this->kind.redirects.Open(nullptr, mode, 3, 2), nullptr) << mode;
    }
}

TYPED_TEST(StreamContract, CreateReplacesAFileAndWritesGrowIt) {
    auto& redirects = this->kind.redirects;
    this->kind.Put("a", "old contents");
    const StreamHandle stream = this->Open("a", 2, 3, 2);
    ASSERT_NE(stream, nullptr);
    // Looked at while the stream is still open: the old contents go at Open, not at the first
    // write or at Close.
    EXPECT_EQ(this->kind.Bytes("a"), "");
    EXPECT_EQ(redirects.Write(stream, "new", 3), 3u);
    EXPECT_EQ(redirects.Seek(stream, 1, 0), 1);
    // Starting at 1, the four bytes replace "ew" and add two more, so the three-byte file grows to
    // five: "nEWER".
    EXPECT_EQ(redirects.Write(stream, "EWER", 4), 4u);  // over the end and on
    redirects.Close(stream);
    EXPECT_EQ(this->kind.Bytes("a"), "nEWER");
    EXPECT_EQ(this->kind.Bytes("b"), std::nullopt);
}

TYPED_TEST(StreamContract, WritesPastTheEndLeaveAHoleOfZeros) {
    auto& redirects = this->kind.redirects;
    const StreamHandle stream = this->Open("z", 2, 3, 2);
    ASSERT_NE(stream, nullptr);
    // A seek past the end is accepted and returns the new position. It is the write that extends
    // the file, from 0 to 6 bytes here.
    EXPECT_EQ(redirects.Seek(stream, 5, 0), 5);
    EXPECT_EQ(redirects.Write(stream, "x", 1), 1u);
    EXPECT_EQ(redirects.Seek(stream, 0, 2), 6);
    redirects.Close(stream);
    // The length is given because the literal starts with a zero byte; without it the string would
    // be empty.
    EXPECT_EQ(this->kind.Bytes("z"), std::string("\0\0\0\0\0x", 6));
}

TYPED_TEST(StreamContract, ReadsSeeEarlierWrites) {
    auto& redirects = this->kind.redirects;
    const StreamHandle stream = this->OpenMade("0123456789", 3, 3, 2);
    ASSERT_NE(stream, nullptr);
    ExpectReadsSeeEarlierWrites(redirects, stream);
    redirects.Close(stream);
    EXPECT_EQ(this->kind.Bytes("f"), "01ab456789");
}

TYPED_TEST(StreamContract, SeeksFromEachOriginAndRefusesPositionsBelowZero) {
    auto& redirects = this->kind.redirects;
    const StreamHandle stream = this->OpenMade("0123456789", 3, 1, 1);
    ASSERT_NE(stream, nullptr);
    // The rows share one stream and depend on their order. After the fourth row reads '6' the
    // position is 7; the three refused seeks that follow leave it alone, so the reads deliver '7',
    // '8' and '9' and end at 10. In the last row the position is 20, and adding the largest 64-bit
    // value would overflow, so the seek is refused.
    const struct {
        std::int64_t offset;
        std::int32_t origin;
        std::int64_t result;
        char next;  // the byte a read then delivers, 0 for none
    } cases[] = {
        {3, 0, 3, '3'},    {2, 1, 6, '6'},
        {0, 2, 10, 0},     {-4, 2, 6, '6'},
        {-1, 0, -1, '7'},  {-100, 1, -1, '8'},
        {-11, 2, -1, '9'}, {5, 3, -1, 0},
        {20, 0, 20, 0},    {std::numeric_limits<std::int64_t>::max(), 1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
        EXPECT_EQ(redirects.Seek(stream, c.offset, c.origin), c.result);
        // Cleared for each row, so that comparing it with next also shows that a read delivering
        // nothing left the buffer untouched.
        char byte = 0;
        EXPECT_EQ(redirects.Read(stream, &byte, 1), c.next != 0 ? 1u : 0u);
        EXPECT_EQ(byte, c.next);
    }
    redirects.Close(stream);
}

TYPED_TEST(StreamContract, ShortReadsAtTheEndAndNothingForBadCounts) {
    auto& redirects = this->kind.redirects;
    // Opened for writing as well, so that the write of -1 bytes is turned down for its count and
    // not for the stream's access. A count of -1 taken as unsigned would be a request for about 4
    // GiB.
    const StreamHandle stream = this->OpenMade("0123456789", 3, 3, 2);
    ASSERT_NE(stream, nullptr);
    char buffer[16] = {};
    EXPECT_EQ(redirects.Read(stream, buffer, -1), 0u);
    EXPECT_EQ(redirects.Write(stream, buffer, -1), 0u);
    EXPECT_EQ(redirects.Read(stream, buffer, 0), 0u);
    EXPECT_EQ(redirects.Seek(stream, 8, 0), 8);
    // Two bytes are left from position 8, so a request for 16 delivers "89", and the next one
    // delivers nothing.
    EXPECT_EQ(redirects.Read(stream, buffer, 16), 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(redirects.Read(stream, buffer, 16), 0u);
    redirects.Close(stream);
    EXPECT_EQ(this->kind.Bytes("f"), "0123456789");
}

TYPED_TEST(StreamContract, AReadOnlyStreamRefusesWrites) {
    auto& redirects = this->kind.redirects;
    const StreamHandle stream = this->OpenMade("keep", 3, 1, 1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(redirects.Write(stream, "x", 1), 0u);
    redirects.Close(stream);
    EXPECT_EQ(this->kind.Bytes("f"), "keep");
}

TYPED_TEST(StreamContract, HandlesItDoesNotKnowAreIgnored) {
    auto& redirects = this->kind.redirects;
    // The address of a local int serves as a handle that no Open returned. Reads and writes answer
    // 0, a seek answers -1, and Close does nothing.
    int foreign = 0;
    char byte = 0;
    EXPECT_EQ(redirects.Read(&foreign, &byte, 1), 0u);
    EXPECT_EQ(redirects.Write(&foreign, &byte, 1), 0u);
    EXPECT_EQ(redirects.Seek(&foreign, 0, 2), -1);
    redirects.Close(&foreign);
    redirects.Close(nullptr);
    const StreamHandle stream = this->Open("f", 2, 3, 2);
    ASSERT_NE(stream, nullptr);
    redirects.Close(stream);
    redirects.Close(stream);  // closed already
    EXPECT_EQ(redirects.Read(stream, &byte, 1), 0u);
}

// File streams: the buffer, names as paths, maps, and full disks.
class FileStream : public testing::Test, public TempDir {
protected:
    static FileRedirects::Options Buffer(std::size_t size) {
        FileRedirects::Options options;
        options.bufferSize = size;
        // Turns maps off, so tests of the buffer run through it however large their files are.
        options.mapThreshold = 0;
        return options;
    }
    // Every file opened for reading only is mapped.
    static FileRedirects::Options Mapped() { return MapEveryRead(); }
};

TEST_F(FileStream, RefusesAnEmptyNameAndDirectories) {
    FileRedirects files;
    EXPECT_EQ(files.Open(u"", 3, 1, 1), nullptr);
    EXPECT_EQ(files.Open(u"", 2, 3, 2), nullptr);
    // On Linux a plain open of a directory for reading succeeds, so the refusal has to come from a
    // check of what was opened.
    EXPECT_EQ(files.Open(Utf8ToUtf16(dir_.string()).c_str(), 3, 1, 1), nullptr);
    EXPECT_NE(files.LastError(), 0);
}

TEST_F(FileStream, TheNameBecomesAUtf8Path) {
    FileRedirects files;
    const StreamHandle stream = files.Open(Name("gr\xC3\xBCn \xE2\x82\xAC.sct").c_str(), 2, 3, 2);
    ASSERT_NE(stream, nullptr);
    files.Close(stream);
    // Compares the bytes of the directory entry itself, so a wrong conversion shows even if the
    // same wrong name could be opened again.
    EXPECT_EQ(Entries(), std::vector<std::string>{"gr\xC3\xBCn \xE2\x82\xAC.sct"});
}

TEST_F(FileStream, NamesThatAreNotUtf8OpenAndAreCreatedAsThemselves) {
    // The first name is split after \xDC because b and e are hexadecimal digits and would
    // otherwise be taken into the escape.
    const std::string names[] = {
        "\xDC"
        "ber.sct",                    // Latin-1, as old archives have it
        "caf\xE9 \xC3\xA9t\xE9.sct",  // Latin-1 and UTF-8 in one name
        "\xC3.sct",                   // a truncated sequence
        "\xC0\xAE.sct",               // an overlong form
        "\xED\xB2\x80.sct",           // a surrogate's encoding
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Put(name, "bytes");
        // A four-byte buffer against a five-byte read, so the bytes cannot all come from one
        // filling of the buffer.
        FileRedirects files(Buffer(4));
        const StreamHandle in = files.Open(Name(name).c_str(), 3, 1, 1);
        ASSERT_NE(in, nullptr);
        char got[5] = {};
        EXPECT_EQ(files.Read(in, got, 5), 5u);
        EXPECT_EQ(std::string(got, 5), "bytes");
        files.Close(in);

        // Creation is checked apart from opening: a name altered on its way to the file system
        // would still be created, but under other bytes. The exact list from Entries below would
        // show it.
        const std::string created = name + ".new";
        const StreamHandle out = files.Open(Name(created).c_str(), 2, 3, 2);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(files.Write(out, "x", 1), 1u);
        files.Close(out);
        EXPECT_EQ(Entries(), (std::vector<std::string>{name, created}));
        EXPECT_EQ(Contents(created), "x");
        // The next name expects to find just its own two files in the directory.
        fs::remove(Path(name));
        fs::remove(Path(created));
    }
}

TEST_F(FileStream, MapsOnlyLargeRegularFilesOpenedForReading) {
    Put("small", std::string(99, 's'));
    Put("large", std::string(100, 'l'));
    int pipeEnds[2];
    // Makes something that can be opened by path but is not a regular file: /proc/self/fd/N leads
    // to the pipe's read end, which therefore has to stay open until the loop is done.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::write(pipeEnds[1], "piped", 5), 5);
    ::close(pipeEnds[1]);
    const std::string pipe = "/proc/self/fd/" + std::to_string(pipeEnds[0]);
    FileRedirects::Options options;
    // Set to the size of "large", so 100 bytes are mapped and 99 are not.
    options.mapThreshold = 100;
    options.mapTmpfs = true;
    const struct {
        std::string path;
        std::int32_t access;
        bool mapped;
    } cases[] = {
        {Path("small"), 1, false},
        {Path("large"), 1, true},
        {Path("large"), 3, false},  // writes would not show in the map
        {pipe, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " " << c.access);
        FileRedirects files(options);
        const StreamHandle stream = files.Open(Utf8ToUtf16(c.path).c_str(), 3, c.access, 1);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(files.IsMapped(stream), c.mapped);
        char first = 0;
        if (c.path != pipe) {
            EXPECT_EQ(files.Read(stream, &first, 1), 1u);
            EXPECT_EQ(first, c.path == Path("small") ? 's' : 'l');
        }
        files.Close(stream);
    }
    ::close(pipeEnds[0]);
    EXPECT_FALSE(FileRedirects().IsMapped(nullptr));
}

TEST(FileStreamTmpfs, FilesThereAreReadBufferedUnlessAsked) {
    struct statfs system {};
    // Skips unless the directory exists, really is a tmpfs and can be written to; elsewhere the
    // default with mapTmpfs off would not be put to the test.
    if (::statfs("/dev/shm", &system) != 0 || system.f_type != TMPFS_MAGIC ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    std::string path = "/dev/shm/platform_stream_XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ::close(fd);
    for (const bool mapTmpfs : {false, true}) {
        FileRedirects::Options options;
        // Low enough for the ten-byte file to qualify, which leaves mapTmpfs as the one thing that
        // differs between the two rounds.
        options.mapThreshold = 1;
        options.mapTmpfs = mapTmpfs;
        FileRedirects files(options);
        const StreamHandle stream = files.Open(Utf8ToUtf16(path).c_str(), 3, 1, 1);
        EXPECT_NE(stream, nullptr);
        EXPECT_EQ(files.IsMapped(stream), mapTmpfs);
        files.Close(stream);
    }
    ::unlink(path.c_str());
}

TEST_F(FileStream, AMappedFileCutShortReadsWhatItStillHolds) {
    // The offsets below count on the system's pages having this size. With pages of 16 KiB, for
    // example, the long read would stay inside the page of the cut and meet no fault.
    constexpr std::size_t kPage = 4096;
    std::string text(16 * kPage, '\0');
    // The period of 23 does not divide the page size, so pages differ: the first starts with 'a'
    // and the second with 'c', since 4096 % 23 is 2. Bytes from the wrong page would be noticed.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    Put("f", text);
    FileRedirects files(Mapped());
    const StreamHandle stream = files.Open(Name("f").c_str(), 3, 1, 1);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(files.IsMapped(stream));
    std::string got(3 * kPage, '\0');
    ASSERT_EQ(files.Read(stream, got.data(), kPage), kPage);
    EXPECT_EQ(got.substr(0, kPage), text.substr(0, kPage));

    // Cut within the second page: its tail reads as zeros, and the pages after it are gone,
    // which would be a SIGBUS for a plain copy.
    ASSERT_EQ(::truncate(Path("f").c_str(), 5000), 0);
    EXPECT_EQ(files.Seek(stream, 0, 2), 16 * std::int64_t{kPage});  // the length of Open
    EXPECT_EQ(files.Seek(stream, kPage, 0), std::int64_t{kPage});
    // The read asks for 12288 bytes from 4096. The copy could take the rest of the second page,
    // zeros included, but the file ends at 5000, so 904 bytes are delivered.
    EXPECT_EQ(files.Read(stream, got.data(), 3 * kPage), 5000 - kPage);
    EXPECT_EQ(got.substr(0, 5000 - kPage), text.substr(kPage, 5000 - kPage));
    EXPECT_FALSE(files.IsMapped(stream));  // read from the file as it now is
    EXPECT_EQ(files.Read(stream, got.data(), 1), 0u);
    // With the map given up, the length is the file's present one, no longer the 65536 found at
    // Open.
    EXPECT_EQ(files.Seek(stream, 0, 2), 5000);
    EXPECT_EQ(files.Seek(stream, 10, 0), 10);
    EXPECT_EQ(files.Read(stream, got.data(), 3), 3u);
    EXPECT_EQ(got.substr(0, 3), text.substr(10, 3));
    files.Close(stream);
}

// The codec takes a short read as zeros; the record is how a host learns of it, whether the
// file ended, failed under a buffered read or shrank under a map.
TEST_F(FileStream, RecordsEveryShortOrFailedRead) {
    const std::string text(10000, 'x');
    Put("f", text);
    for (const bool mapped : {false, true}) {
        FileRedirects::Options options = mapped ? Mapped() : Buffer(4096);
        // Sets a fault at byte 6000 that strikes once, so the buffered and the mapped stream can
        // be held to the same numbers.
        options.failReadAt = 6000;
        FileRedirects files(options);
        const StreamHandle stream = files.Open(Name("f").c_str(), 3, 1, 1);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(files.IsMapped(stream), mapped);
        std::string got(5000, '\0');
        // Ends at 5000, short of the fault, so nothing may be recorded yet.
        EXPECT_EQ(files.Read(stream, got.data(), 5000), 5000u);
        EXPECT_EQ(files.Shortfalls().count, 0u);
        // The read that reaches the fault delivers what comes before it, once.
        EXPECT_EQ(files.Read(stream, got.data(), 2000), 1000u);
        EXPECT_EQ(files.Shortfalls().count, 1u);
        EXPECT_EQ(files.Shortfalls().firstOffset, 5000);
        EXPECT_EQ(files.Shortfalls().firstAsked, 2000u);
        EXPECT_EQ(files.Shortfalls().firstDelivered, 1000u);
        EXPECT_EQ(files.Shortfalls().error, EIO);
        // Going back over the same range shows that the stream is still usable after an error: the
        // full 2000 bytes now arrive.
        EXPECT_EQ(files.Seek(stream, 5000, 0), 5000);
        EXPECT_EQ(files.Read(stream, got.data(), 2000), 2000u);
        // The end of the file is a shortfall too, without an error.
        files.ClearShortfalls();
        EXPECT_EQ(files.Seek(stream, 9000, 0), 9000);
        EXPECT_EQ(files.Read(stream, got.data(), 2000), 1000u);
        EXPECT_EQ(files.Shortfalls().count, 1u);
        EXPECT_EQ(files.Shortfalls().error, 0);
        EXPECT_EQ(files.Read(stream, got.data(), 1), 0u);
        EXPECT_EQ(files.Shortfalls().count, 2u);
        // The second shortfall, at 10000, raises the count but does not replace the details of the
        // first since the record was cleared.
        EXPECT_EQ(files.Shortfalls().firstOffset, 9000);
        files.Close(stream);
    }
    // A file cut under its map: the read past the cut is recorded.
    Put("big", std::string(16 * 4096, 'y'));
    FileRedirects files(Mapped());
    const StreamHandle stream = files.Open(Name("big").c_str(), 3, 1, 1);
    ASSERT_TRUE(files.IsMapped(stream));
    ASSERT_EQ(::truncate(Path("big").c_str(), 5000), 0);
    std::string got(16 * 4096, '\0');
    // Within the page of the cut the map gives zeros; the close finds them out.
    EXPECT_EQ(files.Read(stream, got.data(), 8192), 8192u);
    EXPECT_EQ(files.Shortfalls().count, 0u);
    files.Close(stream);
    // The record belongs to the redirects and not to the stream, so it can still be read once the
    // stream is closed.
    EXPECT_EQ(files.Shortfalls().count, 1u);
    EXPECT_EQ(files.Shortfalls().firstOffset, 5000);
    // Past that page the copy faults, and the read is short at once.
    Put("big", std::string(16 * 4096, 'y'));
    // Put has restored all 65536 bytes, and the file is opened after that, so the new map has the
    // full length before the next cut.
    const StreamHandle again = files.Open(Name("big").c_str(), 3, 1, 1);
    ASSERT_TRUE(files.IsMapped(again));
    ASSERT_EQ(::truncate(Path("big").c_str(), 5000), 0);
    // The close above left a count of 1, which would otherwise be added to the one expected here.
    files.ClearShortfalls();
    // The copy meets the missing pages at 8192, yet the count is cut back to the file's end at
    // 5000, so the zeros between the two are not passed off as data.
    EXPECT_EQ(files.Read(again, got.data(), 16 * 4096), 5000u);
    EXPECT_EQ(files.Shortfalls().count, 1u);
    EXPECT_EQ(files.Shortfalls().error, 0);  // the file ended: no error to name
    files.Close(again);
}

TEST_F(FileStream, AMappedFileReadsTheSameWhenARunComesBackToPagesLetGo) {
    // Pages a read has passed are dropped from the process a few hundred KiB at a time;
    // going back maps them again from the page cache.
    std::string text(3 << 20, '\0');
    // The value rises by one about every 585 bytes, so neighbouring pages differ and a page mapped
    // back at the wrong place would not compare equal.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 / 4093);
    Put("f", text);
    FileRedirects files(Mapped());
    const StreamHandle stream = files.Open(Name("f").c_str(), 3, 1, 1);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(files.IsMapped(stream));
    std::string got(text.size(), '\0');
    // The first round passes the whole file; the second returns almost to its start, where pages
    // have been let go, and the third starts at 2 MiB.
    for (const std::int64_t start : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{2 << 20}}) {
        SCOPED_TRACE(start);
        ASSERT_EQ(files.Seek(stream, start, 0), start);
        // Reads go on until one delivers nothing. Their size, 4093, is just under a page, so they
        // cross page edges at shifting places. The last request may be larger than what is left of
        // got, but it delivers no more than the file holds.
        std::size_t done = 0;
        while (std::uint32_t count = files.Read(stream, got.data() + done, 4093)) done += count;
        EXPECT_EQ(done, text.size() - start);
        EXPECT_TRUE(got.compare(0, done, text, start, done) == 0);
    }
    files.Close(stream);
}

TEST_F(FileStream, AFileGrowingWhileMappedKeepsTheLengthItHadAtOpen) {
    Put("f", "0123456789");
    FileRedirects files(Mapped());
    const StreamHandle stream = files.Open(Name("f").c_str(), 3, 1, 1);
    ASSERT_NE(stream, nullptr);
    // Append mode adds to the same file without truncating it, so the mapped bytes stay valid.
    std::ofstream(Path("f"), std::ios::binary | std::ios::app) << "abc";
    EXPECT_EQ(files.Seek(stream, 0, 2), 10);
    EXPECT_EQ(files.Seek(stream, 8, 0), 8);
    char buffer[8];
    // Only '8' and '9' lie before the length of 10; the appended "abc" is not delivered.
    EXPECT_EQ(files.Read(stream, buffer, 8), 2u);
    files.Close(stream);
}

TEST_F(FileStream, BuffersSmallWritesUntilASeekOrClose) {
    FileRedirects files(Buffer(16));
    const StreamHandle stream = files.Open(Name("f").c_str(), 2, 3, 2);
    ASSERT_NE(stream, nullptr);
    for (const char c : std::string("header")) EXPECT_EQ(files.Write(stream, &c, 1), 1u);
    EXPECT_EQ(fs::file_size(Path("f")), 0u);  // no system call yet
    EXPECT_EQ(files.Seek(stream, 0, 2), 6);   // pending bytes go out before the length
    // Contents opens the file separately, so it sees what the stream has handed to the system and
    // not what is still in its buffer.
    EXPECT_EQ(Contents("f"), "header");
    EXPECT_EQ(files.Seek(stream, 1, 0), 1);
    EXPECT_EQ(files.Write(stream, "EA", 2), 2u);
    // Close has to send out the two pending bytes; they replace "ea" at 1 and 2.
    files.Close(stream);
    EXPECT_EQ(Contents("f"), "hEAder");
}

TEST_F(FileStream, ReadsAndWritesAroundTheBuffer) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('0' + i % 10);
    Put("f", text);
    // Size 0 works without a buffer and 1 << 16 holds the whole file. At 64, the first 53 bytes
    // lie within one buffer's length, and the last read, from 53 to 100, crosses its end.
    for (const std::size_t size : {0, 1, 8, 64, 1 << 16}) {
        SCOPED_TRACE(size);
        FileRedirects files(Buffer(size));
        const StreamHandle stream = files.Open(Name("f").c_str(), 3, 3, 2);
        ASSERT_NE(stream, nullptr);
        std::string got(100, '\0');
        EXPECT_EQ(files.Read(stream, got.data(), 3), 3u);
        EXPECT_EQ(files.Read(stream, got.data() + 3, 50), 50u);  // larger than small buffers
        EXPECT_EQ(files.Read(stream, got.data() + 53, 47), 47u);
        EXPECT_EQ(got, text);
        // A write over bytes already read ahead is what a later read sees.
        ExpectReadsSeeEarlierWrites(files, stream);
        files.Close(stream);
        // The helper has left "ab" in the file. It is restored after Close, so that no pending
        // write can come later and spoil the next round.
        Put("f", text);
    }
}

TEST_F(FileStream, AFullDiskIsReportedAsAShortWrite) {
    // On Linux, writes to this device fail with ENOSPC, which gives a full disk without filling
    // one.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    FileRedirects files(Buffer(8));
    const StreamHandle stream = files.Open(u"/dev/full", 2, 3, 2);
    ASSERT_NE(stream, nullptr);
    const std::string block(64, 'x');
    EXPECT_EQ(files.Write(stream, block.data(), 64), 0u);  // straight through, refused
    EXPECT_EQ(files.LastError(), ENOSPC);
    files.Close(stream);

    // Buffered bytes: the write that needs the buffer flushed is the one reported short,
    // and nothing is taken after it.
    FileRedirects buffered(Buffer(8));
    const StreamHandle again = buffered.Open(u"/dev/full", 2, 3, 2);
    ASSERT_NE(again, nullptr);
    // Five bytes fit in the buffer of eight, so they are accepted although they can never be
    // stored. Five more do not fit, and the flush they force is where the failure comes to light.
    EXPECT_EQ(buffered.Write(again, block.data(), 5), 5u);
    EXPECT_EQ(buffered.Write(again, block.data(), 5), 0u);
    // One byte would still fit beside the first five, so this refusal shows that the earlier
    // failure is remembered.
    EXPECT_EQ(buffered.Write(again, block.data(), 1), 0u);
    EXPECT_EQ(buffered.LastError(), ENOSPC);
    buffered.Close(again);
}

TEST_F(FileStream, AFileSizeLimitIsReportedAsAShortWrite) {
    // A file size limit makes the write fail as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. It has to be ignored before the limit is
    // lowered, so that the write fails with EFBIG instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowers the soft limit alone; with the hard limit unchanged, the process may raise it again
    // without special rights.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    FileRedirects files(Buffer(4));
    const StreamHandle stream = files.Open(Name("target").c_str(), 2, 3, 2);
    ASSERT_NE(stream, nullptr);
    const std::string block(32, 'x');
    const std::uint32_t stored = files.Write(stream, block.data(), 32);
    files.Close(stream);

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    // Checked once the limit and the signal are restored, since both apply to the whole process.
    // The write may report any count below 32, but the file must hold exactly the 16 bytes
    // allowed.
    EXPECT_LT(stored, 32u);
    EXPECT_EQ(files.LastError(), EFBIG);
    EXPECT_EQ(Contents("target").size(), 16u);
}

// Memory streams: views of the host's bytes, the open-stream count, far seeks.
TEST(MemoryStream, ViewsAreReadInPlaceUntilCreated) {
    Bytes bytes = ToBytes("abcdef");
    MemoryRedirects memory;
    // The view refers to the host's vector, which therefore has to outlive it and must not be
    // reallocated while it is in use. Changing a byte in place is fine.
    memory.SetFileView(u"v", bytes);
    EXPECT_EQ(memory.FileBytes(u"v").data(), bytes.data());
    const StreamHandle stream = memory.Open(u"v", 3, 1, 1);
    ASSERT_NE(stream, nullptr);
    bytes[0] = 'A';  // not copied: the stream sees the change
    char got[3];
    EXPECT_EQ(memory.Read(stream, got, 3), 3u);
    EXPECT_EQ(std::string(got, 3), "Abc");
    memory.Close(stream);

    // Creating over a view gives the name bytes of its own, empty at first, so the write goes
    // there and not into the host's vector.
    const StreamHandle created = memory.Open(u"v", 2, 3, 2);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(memory.Write(created, "x", 1), 1u);
    memory.Close(created);
    EXPECT_EQ(*memory.File(u"v"), ToBytes("x"));
    EXPECT_EQ(bytes, ToBytes("Abcdef"));  // the host's bytes stay as they were

    const StreamHandle view = memory.OpenView(bytes);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(memory.Seek(view, 0, 2), 6);
    EXPECT_EQ(memory.Write(view, "x", 1), 0u);  // a host's view is read-only
    memory.Close(view);
}

TEST(MemoryStream, MissingFilesHaveNoBytes) {
    MemoryRedirects memory;
    EXPECT_FALSE(memory.HasFile(u"b"));
    // The null pointer tells a missing file from an empty one; the empty range from FileBytes
    // cannot.
    EXPECT_EQ(memory.File(u"b"), nullptr);
    EXPECT_TRUE(memory.FileBytes(u"b").empty());
}

// Positions up to the largest 64-bit one; one past it is refused.
TEST(MemoryStream, SeeksFarBeyondTheEnd) {
    MemoryRedirects memory;
    memory.SetFile(u"f", ToBytes("0123456789"));
    const StreamHandle stream = memory.Open(u"f", 3, 1, 1);
    ASSERT_NE(stream, nullptr);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t offset;
        std::int32_t origin;
        std::int64_t result;
    } cases[] = {{kMax - 1, 0, kMax - 1}, {1, 1, kMax}, {1, 1, -1}, {0, 7, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
        EXPECT_EQ(memory.Seek(stream, c.offset, c.origin), c.result);
        char got[4];
        // At the largest position, adding the count of 4 would overflow, so the end of the file
        // has to be tested without that sum. Delivering nothing also leaves the position where the
        // next row expects it.
        EXPECT_EQ(memory.Read(stream, got, 4), 0u);
    }
    memory.Close(stream);
}

TEST(MemoryStream, CountsOpenStreamsAndIgnoresForeignHandles) {
    MemoryRedirects memory;
    memory.SetFile(u"f", ToBytes("x"));
    const StreamHandle first = memory.Open(u"f", 3, 1, 1);
    const StreamHandle second = memory.Open(u"f", 3, 1, 1);
    // An empty view is still a stream of its own and is counted, as are two streams open on the
    // same name.
    const StreamHandle view = memory.OpenView({});
    EXPECT_EQ(memory.OpenStreams(), 3);
    int foreign = 0;
    char byte = 0;
    EXPECT_EQ(memory.Read(&foreign, &byte, 1), 0u);
    EXPECT_EQ(memory.Write(&foreign, &byte, 1), 0u);
    EXPECT_EQ(memory.Seek(&foreign, 0, 0), -1);
    memory.Close(&foreign);
    memory.Close(first);
    // The second close must not lower the count again: from 3 it goes to 2, and the foreign
    // handle's close changes nothing either.
    memory.Close(first);
    EXPECT_EQ(memory.OpenStreams(), 2);
    memory.Close(view);
    EXPECT_EQ(memory.OpenStreams(), 1);
    (void)second;  // left open: the destructor frees it
}

}  // namespace
