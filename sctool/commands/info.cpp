// sctool info: probes each file as a host does and prints what the codec reports, what the
// header says and how much of the image the data area holds.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/status.h"
#include "imageio/registry.h"
#include "sct/layout.h"
#include "sct/separations.h"
#include "sctool/cli/json.h"
#include "sctool/cli/messages.h"
#include "sctool/cli/status_text.h"
#include "sctool/commands/commands.h"
#include "sctool/run/cmyk_profile.h"
#include "sctool/run/info_json.h"
#include "sctool/run/probe_file.h"

namespace Sctool {
namespace {

namespace Sct = Tessarine::Kernel::Codecs::Sct;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_OPEN_FAILED;

// An image of another format, named as an input of encode: what an encode would keep of it.
struct ImageListing {
    std::string format;  // "TIFF"
    Tessarine::ImageIo::ImageShape shape;
    Tessarine::ImageIo::ImageMetadata metadata;
};

// What became of one file: probed, or why not; or the image of another format it holds.
struct InfoListing : Listing {
    // When this is set, Run prints it and moves to the next file before it looks at the error the
    // probe left, so a picture that encode can read does not turn the exit status into a failure.
    std::optional<ImageListing> image;  // for an image of another format: the rest is unused
};

std::string DpiText(double value) {
    // printf would write an infinity or a NaN as a word; the listing shows a question mark for
    // both.
    if (!std::isfinite(value)) return "?";
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", RoundedDpi(value));
    std::string out = text;
    // Zeros are trimmed only behind a decimal point. Without this test a text of whole digits such
    // as "300" would shrink to "3".
    if (out.find('.') != std::string::npos) {
        // "72.500" becomes "72.5". "300.000" first becomes "300.", because the point is the last
        // character that is not a zero, and the next line then takes the point away.
        out.erase(out.find_last_not_of('0') + 1);
        if (out.back() == '.') out.pop_back();
    }
    // A tiny negative value prints as "-0.000", which the trimming leaves as "-0".
    return out == "-0" ? "0" : out;
}

// What the text listing adds when the data area is not simply whole.
std::string DataAreaNote(const ProbedFile& file) {
    // The first case that applies gives the whole note, so the order matters: a header cut short
    // is told before anything is said of the layout. An empty result makes PrintText leave out the
    // parentheses.
    if (HeaderCutShort(file)) return DescribeMissingLines(file);
    // An empty image has no layout to speak of; the audit names its fault.
    if (file.audit.problem == Sct::AuditProblem::NoLines ||
        file.audit.problem == Sct::AuditProblem::NoPixels)
        return {};
    // An ambiguous layout is worth a note even when all lines are there; the line count is added
    // only when some are missing.
    if (file.layout.layout == Sct::Layout::Ambiguous) {
        std::string note = DescribeReadings(file);
        if (!file.dataArea.complete) {
            note += "; the codec reads " + std::to_string(file.dataArea.linesPresent) + " of " +
                    std::to_string(file.info.Height) + " lines";
        }
        return note;
    }
    if (!file.dataArea.complete) {
        return "data area ends early: " + std::to_string(file.dataArea.linesPresent) + " of " +
               std::to_string(file.info.Height) + " lines";
    }
    return {};
}

// Up to eight significant digits; %g drops trailing zeros, so 8.5 prints as "8.5" and 210.0 as
// "210".
std::string Size(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.8g", value);
    return text;
}

// The separations an encode writes for an image, and what they are.
std::pair<int, const char*> EncodedKind(const Tessarine::ImageIo::ImageShape& shape) {
    // The ink test must come first: a CMYK image has more than two channels and would otherwise be
    // called rgb. Alpha does not count, so grey with alpha (2 channels) gives 1 and RGB with alpha
    // (4 channels) gives 3. Encode::ChooseWriter picks its separations by the same rule, and the
    // two must change together.
    if (shape.cmyk) return {4, "cmyk"};
    if (shape.channels <= 2) return {1, "grey"};
    return {3, "rgb"};
}

// What the text listing adds for a CMYK file: the stored polarity and the preview's profile.
std::string CmykNote(const ProbedFile& file, CmykProfile& profile) {
    // Leaving here for other separation counts also keeps the profile from being looked up for
    // files that have no use for it.
    if (file.header.header.SeparationCount != 4) return {};
    const std::string& path = profile.Path();
    // An ink value of 200 is thus stored as 55, and a stored 255 means no ink. An empty path
    // stands for no profile, in which case the formula is named instead.
    return ", inks stored inverted (255 - ink), previews " +
           (path.empty() ? std::string("by the uncalibrated formula") : "through " + path);
}

void PrintImageText(const std::string& name, const ImageListing& image) {
    const auto [separations, kind] = EncodedKind(image.shape);
    const auto& metadata = image.metadata;
    std::string line = name + ": " + image.format + ", " + std::to_string(image.shape.width) +
                       " x " + std::to_string(image.shape.height) + ", " + kind +
                       "; an encode keeps " + std::to_string(separations) +
                       (separations == 1 ? " separation" : " separations") + ", ";
    // With no title in the metadata, encode falls back on its output's name, which is not known
    // here, so the listing says so in words.
    line += metadata.title.empty() ? "the output's name as the title"
                                   : "title " + QuotedText(metadata.title);
    line += ", ";
    // Both axes must be positive, as in encode: a resolution given for one axis alone counts as
    // none.
    line += metadata.xDpi > 0 && metadata.yDpi > 0
                ? DpiText(metadata.xDpi) + " x " + DpiText(metadata.yDpi) + " dpi"
                : "no resolution (fixed physical size)";
    if (metadata.iccProfile) {
        line += "; an ICC profile" +
                (metadata.iccDescription.empty() ? std::string()
                                                 : " " + QuotedText(metadata.iccDescription)) +
                ", not applied";
    }
    std::printf("%s\n", line.c_str());
}

// Unlike the text form, this gives the metadata as it stands: a missing title is an empty string,
// and the resolution is written without a test for being positive. The file's name is the path as
// given, not its display form.
void PrintImageJson(const std::string& name, const ImageListing& image) {
    const auto [separations, kind] = EncodedKind(image.shape);
    const auto& metadata = image.metadata;
    std::string line = "{\"file\": " + JsonString(name) +
                       ", \"imageFormat\": " + JsonString(image.format) +
                       ", \"width\": " + std::to_string(image.shape.width) +
                       ", \"height\": " + std::to_string(image.shape.height) +
                       ", \"colorModel\": " + JsonString(kind) +
                       ", \"separations\": " + std::to_string(separations) +
                       ", \"title\": " + JsonString(metadata.title) +
                       ", \"xDpi\": " + JsonNumber(RoundedDpi(metadata.xDpi)) +
                       ", \"yDpi\": " + JsonNumber(RoundedDpi(metadata.yDpi)) +
                       ", \"iccProfile\": " + (metadata.iccProfile ? "true" : "false");
    // The description's key appears only beside a true "iccProfile", so a consumer must treat it
    // as optional.
    if (metadata.iccProfile) line += ", \"iccDescription\": " + JsonString(metadata.iccDescription);
    line += "}\n";
    std::fputs(line.c_str(), stdout);
}

// The image of another format `path` holds, when encode reads it; none for any other file.
std::optional<ImageListing> ListImage(const std::string& path, std::uint64_t maxMemory) {
    namespace ImageIo = Tessarine::ImageIo;
    // fopen would take "-" as the name of a file, not as standard input.
    if (path == "-") return std::nullopt;
    // Declared ahead of the reader so that it is destroyed after it: the reader works on this
    // stream and must not outlive it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (file == nullptr) return std::nullopt;
    std::uint8_t head[16] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file.get());
    ImageListing image;
    // A file may be shorter than the 16 bytes asked for, so a format is tested only when its whole
    // signature was read. The loop does not stop at a match; if several rows matched, the last
    // would give the name.
    for (const ImageIo::FormatRow& row : ImageIo::Formats())
        if (got >= row.signatureBytes && row.isSignature(head, got)) image.format = row.name;
    // The signature test has moved the stream forward, and the reader must start at the first
    // byte. A file that cannot seek is therefore not listed as an image.
    if (image.format.empty() || std::fseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
    std::string error;
    ImageIo::ReaderOptions options;
    options.maxMemory = maxMemory;
    const auto reader = ImageIo::OpenImageReader(file.get(), error, options);
    // The reader's own message is dropped: with no image returned, the file is reported with the
    // error from the SCT probe.
    if (reader == nullptr) return std::nullopt;
    // Shape and metadata are kept in the listing because the reader and the stream end with this
    // function. No row is read for them.
    image.shape = reader->shape();
    image.metadata = reader->metadata();
    return image;
}

// Run calls this only for a listing without an error, since the line is built from header fields
// that a failed probe may not have filled.
void PrintText(const std::string& name, const Listing& listing, CmykProfile& profile) {
    const ProbedFile& file = listing.probed;
    const auto& info = file.info;
    const auto& record = file.header;
    std::string line =
        name + ": " + std::to_string(info.Width) + " x " + std::to_string(info.Height) + ", " +
        Sct::DescribeSeparations(record.header.SeparationCount).description + ", " +
        DpiText(record.xDpi) + " x " + DpiText(record.yDpi) + " dpi, " + Size(record.widthValue) +
        " x " + Size(record.heightValue) + " " + UnitsName(record.units) + ", title " +
        QuotedText(file.title) + CmykNote(file, profile);
    if (const std::string note = DataAreaNote(file); !note.empty()) line += " (" + note + ")";
    std::printf("%s\n", line.c_str());
}

InfoListing List(const Source& source, std::uint64_t maxMemory, bool check) {
    InfoListing listing;
    SctInput input;
    // On failure only the error is set; the probed part keeps its defaults, so callers must test
    // the error before using it.
    if (!input.Open(source.path, maxMemory, listing.error)) return listing;
    // The assignment replaces the whole base part, error and problem included, and leaves the
    // image alone. Anything set on the listing must therefore come after it.
    static_cast<Listing&>(listing) = ListProbed(ProbeFile(input));
    const ProbedFile& file = listing.probed;
    if (file.opened && file.status != RESULT_OK) {
        // A walk meets files of every kind: one not named as SCT is not a failure.
        listing.skipped = !source.named && !HasSctExtension(source.path);
        // An image named on the command line is an input of encode; an audit wants SCT only.
        if (source.named && !check && file.status == Tessarine::Kernel::Codecs::RESULT_BAD_FORMAT)
            listing.image = ListImage(source.path, maxMemory);
    }
    // The probe reads the header only: an audit reads every byte once.
    if (listing.error.empty() && listing.problem.empty() && check)
        listing.problem = input.ReadThrough(file.size);
    return listing;
}

constexpr Option kOptions[] = {
    {"json", 0, nullptr, "one JSON object per file, failures included, on standard output"},
    {"check", 0, nullptr,
     "exit 1 also when a file lacks lines, fits no layout, has a header an audit refuses, or "
     "cannot be read through"},
    {"recursive", 'r', nullptr, "walk the directories given"},
    {"dereference", 'L', nullptr, "with -r: follow symbolic links (a walk passes over them)"},
    {"max-memory", 0, "SIZE", "the most standard input may hold (default 1G)"},
    {"cmyk-profile", 0, "FILE",
     "the profile a decode would convert CMYK through, as decode takes it (default: default)"},
};

int Run(const Arguments& arguments) {
    if (arguments.files.empty()) return UsageError("info: no file given");
    int exitStatus = kExitSuccess;
    std::uint64_t maxMemory = 0;
    if (!ReadMaxMemory(arguments, "info", maxMemory, exitStatus)) return exitStatus;
    // An empty result means the walk could not go on, and the exit status was set through the last
    // argument. A single unreadable directory comes back as a source with an error instead, and
    // the loop reports it.
    const auto sources = ExpandSources(arguments.files, arguments.Has("recursive"),
                                       arguments.Has("dereference"), "info", nullptr, exitStatus);
    if (!sources) return exitStatus;
    // One profile serves all files, and its option is read before the loop, so a bad value ends
    // the command before anything is listed.
    CmykProfile profile;
    if (const auto exit = profile.Read(arguments)) return *exit;
    const bool json = arguments.Has("json");
    const bool check = arguments.Has("check");
    bool failed = false;
    for (const Source& source : *sources) {
        // Such an entry is reported and the loop goes on, so one bad directory does not hide the
        // other files.
        if (!source.error.empty()) {  // a directory the walk could not read
            failed = true;
            if (json) {
                std::fputs(("{\"file\": " + JsonString(source.path) +
                            ", \"message\": " + JsonString(source.error) + "}\n")
                               .c_str(),
                           stdout);
            } else {
                Failure(source.path, source.error);
            }
            continue;
        }
        const InfoListing listing = List(source, maxMemory, check);
        if (listing.image) {
            if (json) {
                PrintImageJson(source.path, *listing.image);
            } else {
                PrintImageText(DisplayName(source.path), *listing.image);
            }
            continue;
        }
        // A file skipped in a walk carries an error too, but must not change the exit status.
        if (!listing.error.empty() && !listing.skipped) failed = true;
        const ProbedFile& file = listing.probed;
        const bool listed = listing.error.empty();
        // Missing lines count as failure only under --check. A file with 90 of its 100 lines is
        // listed with a note and exits 0; with --check the same listing exits 1.
        if (listed && check &&
            (!file.dataArea.complete || !listing.problem.empty() ||
             file.layout.layout == Sct::Layout::Ambiguous ||
             file.layout.layout == Sct::Layout::Short))
            failed = true;
        // JSON is tested before the skipped case, so a skipped file still gets its object on
        // standard output and a script sees one for each source.
        if (json) {
            // The profile is looked for only when a CMYK file asks for it.
            const bool cmyk = listing.error.empty() && file.header.header.SeparationCount == 4;
            // The separation count means something only when the probe succeeded, hence the test
            // of the error. The output says "none" both for a file that is not CMYK and for a CMYK
            // file without a profile.
            const std::string path = cmyk ? profile.Path() : std::string();
            std::fputs(
                (InfoJson(source.path, listing, path.empty() ? "none" : path) + "\n").c_str(),
                stdout);
        } else if (listing.skipped) {
            Note(source.path, "skipped: " + listing.error);
        } else if (!listing.error.empty()) {
            Failure(source.path, listing.error);
        } else {
            PrintText(DisplayName(source.path), listing, profile);
            if (!listing.problem.empty()) {
                // The severity follows the exit status: under --check this problem has already set
                // the failure flag, otherwise it is only a warning and the status stays as it was.
                if (check) {
                    Failure(source.path, listing.problem);
                } else {
                    Warning(source.path, listing.problem);
                }
            }
        }
    }
    return failed ? kExitFailure : kExitSuccess;
}

}  // namespace

const Command kInfo{
    "info", "info [OPTIONS] FILE...",
    "Prints the size, colour model, depth, resolution, physical size and title of each SCT\n"
    "file, and whether its data area holds every line; for CMYK, the inks' polarity and the\n"
    "profile a decode converts through. An image of another format named here is listed with\n"
    "what an encode of it keeps (not with --check, which audits SCT files only). FILE may be\n"
    "- for standard input. Failures go to standard error; the exit status is 1 when any file\n"
    "failed.",
    kOptions, Run};

}  // namespace Sctool
