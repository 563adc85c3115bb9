// tessarine_sct._sct: the codec for Python. Files are read through the stand-in host's file
// streams, bytes through its memory streams, and decode's plan decides what is refused and how
// a damaged file is read, so the answers are sctool's. The GIL is released while the codec works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "codec/sct_writer.h"
#include "host/kernel.h"
#include "imageio/pixels.h"
#include "platform/color/engine_settings.h"
#include "platform/kernel/memory_stream.h"
#include "sct/separations.h"
#include "sctool/cli/status_text.h"
#include "sctool/run/info_json.h"
#include "sctool/run/load_stream.h"
#include "sctool/run/probe_file.h"
#include "sctool/run/read_plan.h"
#include "sctool/run/sct_input.h"

namespace py = pybind11;

namespace {

namespace Codecs = Tessarine::Kernel::Codecs;
namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
namespace Sct = Tessarine::Kernel::Codecs::Sct;
namespace Color = Tessarine::ColorConversion;
namespace Pixels = Tessarine::ImageIo::Pixels;
using Codecs::RESULT_OK;
using namespace Sctool;

// Gives Python a reader and a writer of SCT files in terms of NumPy arrays. Making a File probes
// its source once; a reading then goes through Plan, which raises a refusal or fills a RowSink,
// and Load, which runs the codec with DeliverRow putting converted rows at the sink's destination.
// Read fills a whole array in one call, while Rows runs the same Load on a thread and passes
// single rows across under a mutex. Load works without the GIL, so it returns a Failure, which is
// raised only after the GIL is held again.
constexpr char16_t kMemoryName[] = u"memory.sct";

// A refusal or failure in sctool's words; raised as SctError once the GIL is held again.
struct Failure {
    std::string reason;
    std::string message;
    // Left at RESULT_OK when the failure has no codec status; Raise then passes None for both the
    // status and its name.
    std::int32_t status = RESULT_OK;
};

// sctool's messages are bytes; a name or title that is not UTF-8 comes back surrogate-escaped.
py::str Text(const std::string& bytes) {
    // The decoder returns a new reference, so it is stolen rather than counted again. A stray byte
    // 0xE9 becomes U+DCE9.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
        bytes.data(), static_cast<py::ssize_t>(bytes.size()), "surrogateescape"));
}

// Needs the GIL, since it imports the package and builds the exception there. The arguments go by
// position as message, status, status name, path and reason, so SctError's constructor must keep
// that order.
[[noreturn]] void Raise(const Failure& failure, const py::object& path) {
    const py::object error = py::module_::import("tessarine_sct").attr("SctError");
    const py::object status =
        failure.status != RESULT_OK ? py::object(py::int_(failure.status)) : py::none();
    const py::object name =
        failure.status != RESULT_OK ? py::object(py::str(StatusName(failure.status))) : py::none();
    const py::object instance =
        error(Text(failure.message), status, name, path, Text(failure.reason));
    // error_already_set takes over the Python error that is pending when it is made, so the error
    // has to be set first.
    PyErr_SetObject(error.ptr(), instance.ptr());
    throw py::error_already_set();
}

// Native keeps the file's own kind of channels, with four separations given as inks; Rgb always
// gives three channels.
enum class Mode { Native, Rgb };

// What DeliverRow needs to know, passed to it as the codec's user data. Plan fills in the format,
// the caller sets the destination, and DeliverRow keeps nextRow, failed and error, which Load
// reads once the codec has returned.
struct RowSink {
    Mode mode = Mode::Native;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;  // of a row handed out
    std::int32_t loadBitsPerPixel = 0;
    bool inks = false;
    // Where row r goes: the array's rows, or one buffer handed over row by row.
    std::uint8_t* destination = nullptr;
    // When set, destination holds a single row that is reused, and the pointers below must be set
    // too; they refer to members of Rows.
    bool oneRow = false;
    std::int32_t nextRow = 0;
    bool failed = false;
    std::string error;
    // With oneRow: the handoff to the reader of rows.
    std::mutex* mutex = nullptr;
    std::condition_variable* changed = nullptr;
    bool* rowReady = nullptr;
    bool* stop = nullptr;
};

// Rows come as the host's bitmap holds them: grey levels, blue-green-red(-x), or the engine's
// inks as yellow, magenta, cyan, black.
void ConvertRow(const RowSink& sink, const std::uint8_t* in, std::uint8_t* out) {
    // The caller guarantees room for width times channels bytes in out; the input layout follows
    // from loadBitsPerPixel and inks alone.
    const auto width = static_cast<std::size_t>(sink.width);
    const int bits = sink.loadBitsPerPixel;
    if (bits == 8) {
        if (sink.channels == 1) {
            std::memcpy(out, in, width);
        } else {
            // Grey asked for as RGB: each level is written three times, so 7, 9 becomes 7, 7, 7,
            // 9, 9, 9.
            for (std::size_t i = 0; i < width; ++i)
                out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
        }
        return;
    }
    if (sink.inks) {
        for (std::size_t i = 0; i < width; ++i) {
            // Swaps the first and third ink, so the array holds cyan, magenta, yellow, black: 10,
            // 20, 30, 40 in the bitmap comes out as 30, 20, 10, 40.
            out[4 * i] = in[4 * i + 2];
            out[4 * i + 1] = in[4 * i + 1];
            out[4 * i + 2] = in[4 * i];
            out[4 * i + 3] = in[4 * i + 3];
        }
    } else if (bits == 24) {
        Pixels::ReverseTriples(in, out, width);
    } else {
        Pixels::BgrxToRgb(in, width, out);
    }
}

// Called by the codec for each row, on whichever thread runs Load. It returns 1 to take the row
// and 0 to refuse it, and touches no Python object, as the GIL is not held.
std::int32_t DeliverRow(Host::FILEINFO*, Host::BitmapHandle* bitmap, std::uint8_t* buffer,
                        std::uint32_t, std::int32_t row, std::int32_t, void* userData) {
    auto& sink = *static_cast<RowSink*>(userData);
    // Rows must come in order from 0, without gaps or repeats. A refusal here sets no error; Load
    // notices it by the row count. A null destination means that Read made no array.
    if (sink.failed || sink.destination == nullptr || row != sink.nextRow || row >= sink.height)
        return 0;
    // The destination was sized from the header, so a bitmap of another width or depth would make
    // ConvertRow read or write the wrong number of bytes. It is checked once, before any row is
    // converted.
    if (row == 0 &&
        (bitmap->Width != sink.width || bitmap->BitsPerPixel != sink.loadBitsPerPixel)) {
        sink.failed = true;
        sink.error = "the loader set up a bitmap of " + std::to_string(bitmap->Width) +
                     " pixels a row at " + std::to_string(bitmap->BitsPerPixel) +
                     " bits per pixel, which does not match the header";
        return 0;
    }
    const std::size_t rowBytes =
        static_cast<std::size_t>(sink.width) * static_cast<std::size_t>(sink.channels);
    if (!sink.oneRow) {
        // With width 100 and 3 channels a row takes 300 bytes, so row 2 starts at byte 600.
        ConvertRow(sink, buffer, sink.destination + static_cast<std::size_t>(row) * rowBytes);
    } else {
        std::unique_lock lock(*sink.mutex);
        // Waits until the reader has taken the previous row, as the one buffer would otherwise be
        // overwritten too early. The stop flag is part of the condition so that closing the reader
        // ends the wait.
        sink.changed->wait(lock, [&] { return !*sink.rowReady || *sink.stop; });
        if (*sink.stop) {
            sink.failed = true;
            sink.error = "the reading was stopped";
            return 0;
        }
        // Done with the mutex held, because Next copies out of this same buffer under it.
        ConvertRow(sink, buffer, sink.destination);
        *sink.rowReady = true;
        sink.changed->notify_all();
    }
    ++sink.nextRow;
    return 1;
}

// One SCT file, from a path or from bytes, probed when made.
class File {
public:
    // `path` the file's name as bytes, or None for `data`; `shown` what errors name it by.
    File(const py::object& path, const py::object& data, std::string name, py::object shown)
        : path_(std::move(shown)), name_(std::move(name)) {
        if (!data.is_none()) {
            // Holds the Python buffer for the life of the File; the file view set below points
            // straight into it, without a copy.
            buffer_ = py::buffer(data).request();
            data_ = data;
            memory_.SetFileView(kMemoryName,
                                std::span(static_cast<const std::uint8_t*>(buffer_.ptr),
                                          static_cast<std::size_t>(buffer_.size)));
            // Declared last in the block, so the GIL is held again before the constructor returns;
            // the probe itself uses only C++ objects.
            py::gil_scoped_release released;
            probed_ = ProbeStream(memory_, kMemoryName);
            return;
        }
        std::string bytes = path.cast<std::string>();
        // "-" is standard input to SctInput; here it is a file of that name.
        if (bytes == "-") bytes = "./-";
        std::string error;
        input_ = std::make_unique<SctInput>();
        // Raised while the GIL is still held; it is released only for the probe below.
        if (!input_->Open(bytes, 0, error)) Raise({"open", error}, path_);
        py::gil_scoped_release released;
        probed_ = ProbeFile(*input_);
    }

    // errno when the file could not be opened, else 0.
    int openError() const { return probed_.opened ? 0 : probed_.openError; }

    py::bytes InfoJsonText(const std::string& cmykProfile) const {
        // Handed over as bytes, since the text may hold a name that is not UTF-8.
        return py::bytes(InfoJson(name_, ListProbed(probed_), cmykProfile));
    }

    // The probe's refusal, raised.
    void CheckProbe() const {
        // A failed probe does not throw in the constructor; it waits in probed_ until this is
        // called, so that open_error and info_json can still be asked.
        if (probed_.status == RESULT_OK) return;
        const ProbeFailure failure = DescribeProbeFailure(probed_);
        Raise({"bad-format",
               failure.what + ": " + StatusLabel(probed_.status) +
                   (failure.reason.empty() ? "" : ": " + failure.reason),
               probed_.status},
              path_);
    }

    // The reading of the file, or its refusal raised; the sink set up for it.
    ReadPlan Plan(RowSink& sink, Mode mode, bool partial, std::optional<std::int32_t> layout) {
        // Comes first because the plan and the sink's sizes rest on what the probe found.
        CheckProbe();
        ReadPlan plan = PlanReading(probed_, partial, layout);
        if (plan.refusal != nullptr) Raise({plan.refusal, plan.message}, path_);
        const auto separations = probed_.header.header.SeparationCount;
        const Sct::SeparationKind kind = Sct::DescribeSeparations(separations);
        sink.mode = mode;
        sink.width = probed_.info.Width;
        sink.height = probed_.info.Height;
        sink.loadBitsPerPixel = kind.loadBitsPerPixel;
        sink.inks = mode == Mode::Native && separations == 4;
        // Four separations give 4 channels in Native and 3 in Rgb; for other counts Native takes
        // the number from the separation kind.
        sink.channels = sink.inks ? 4 : mode == Mode::Rgb ? 3 : kind.channels;
        return plan;
    }

    // Makes a plan only for its checks and the sizes it puts in the sink; no load runs. An image
    // 300 wide and 200 high gives (200, 300) with one channel and (200, 300, 3) with three, the
    // same shapes Read makes.
    py::tuple Shape(const std::string& mode) {
        RowSink sink;
        Plan(sink, mode == "rgb" ? Mode::Rgb : Mode::Native, true, std::nullopt);
        if (sink.channels == 1) return py::make_tuple(sink.height, sink.width);
        return py::make_tuple(sink.height, sink.width, sink.channels);
    }

    // Runs the load; GIL not held. The failure, if any.
    std::optional<Failure> Load(RowSink& sink, const ReadPlan& plan, const std::string& profile) {
        Color::EngineSettings engine;
        // Inks come before a profile: when inks are delivered, a profile given by the caller is
        // not used.
        if (sink.inks) {
            engine.output = Color::CmykOutput::Inks;
        } else if (!profile.empty()) {
            engine = {Color::CmykOutput::Managed, profile};
        }
        Color::SetEngineSettings(engine);
        Host::KernelCodecsRedirects& base = input_ ? input_->redirects() : memory_;
        if (input_) input_->StartLoad();
        LoadStream load(base, probed_.size, plan.streamLength);
        Host::BitmapHandle bitmap;
        bitmap.Flags.Allocated = false;
        bitmap.Flags.NoStorage = true;
        // A copy, so that whatever the load writes there leaves probed_ as it was for the next
        // reading.
        Host::FILEINFO fileInfo = probed_.info;
        Host::LOADDISPATCH request;
        request.pszFile = input_ ? input_->hostName() : kMemoryName;
        // The codec reads through the LoadStream, which is built over the file's or the memory's
        // redirects with the probed size and the plan's stream length. It is a local, so it must
        // outlast the fltLoad call.
        request.pRedirects = &load;
        request.pBitmap = &bitmap;
        request.pFileInfo = &fileInfo;
        request.pfnCallback = DeliverRow;
        request.pUserData = &sink;
        const std::int32_t status = Codecs::Codec().fltLoad(&request);
        // Reset before the status is looked at, so that the failure returns below leave the
        // default settings behind too.
        Color::SetEngineSettings({});
        // From here on the first check that fails is the one reported: the codec's status, then a
        // read failure of the input, then the sink's own error, then the row count.
        if (status != RESULT_OK) {
            const std::string what =
                plan.hostRefuses ? HostRefusal(probed_) : StatusReason(Operation::Load, status);
            return Failure{"load-failed", what + ": " + StatusLabel(status), status};
        }
        if (input_) {
            if (const std::string failure = input_->ReadFailure(load, probed_.size);
                !failure.empty())
                return Failure{"read-error", failure};
        }
        if (sink.failed) return Failure{"load-failed", sink.error};
        // Catches a load that ended with a good status but too few rows, such as 3 of 10, which
        // would leave the rest of the array unfilled.
        if (sink.nextRow != sink.height) {
            return Failure{"load-failed", "the loader delivered " + std::to_string(sink.nextRow) +
                                              " of " + std::to_string(sink.height) + " rows"};
        }
        return std::nullopt;
    }

    static py::list Warnings(const ReadPlan& plan) {
        // At most two entries, stray before missing; as bytes, because the messages need not be
        // UTF-8.
        py::list warnings;
        if (!plan.stray.empty()) warnings.append(py::bytes(plan.stray));
        if (!plan.missing.empty()) warnings.append(py::bytes(plan.missing));
        return warnings;
    }

    py::tuple Read(const std::string& mode, const std::string& profile, bool partial,
                   std::optional<std::int32_t> layout) {
        RowSink sink;
        const ReadPlan plan = Plan(sink, mode == "rgb" ? Mode::Rgb : Mode::Native, partial, layout);
        std::vector<py::ssize_t> shape{sink.height, sink.width};
        if (sink.channels != 1) shape.push_back(sink.channels);
        // A bitmap the host refuses ends the load before any row: that refusal is the failure,
        // not an array too large to make.
        std::optional<py::array_t<std::uint8_t>> array;
        // Without an array the destination stays null, so DeliverRow refuses whatever row comes.
        if (!plan.hostRefuses) {
            array.emplace(shape);
            // The raw pointer is fetched while the GIL is held; the load then writes through it
            // without touching the array object.
            sink.destination = array->mutable_data();
        }
        std::optional<Failure> failure;
        {
            py::gil_scoped_release released;
            failure = Load(sink, plan, profile);
        }
        if (failure) Raise(*failure, path_);
        // Reached when the host should refuse the bitmap but Load reported nothing: there is no
        // array to return, so the refusal is raised here.
        if (!array) Raise({"load-failed", HostRefusal(probed_)}, path_);
        return py::make_tuple(*array, Warnings(plan));
    }

    const py::object& path() const { return path_; }

private:
    py::object path_;
    std::string name_;
    py::object data_;  // keeps the bytes of a memory source alive
    // Declared after data_ and before memory_, so on destruction the view into these bytes goes
    // first, then the buffer is released, then the object that owns it.
    py::buffer_info buffer_;
    Platform::MemoryRedirects memory_;
    std::unique_ptr<SctInput> input_;
    ProbedFile probed_;
};

// The rows of a file one at a time: the load runs on a thread of its own and waits for each row
// to be taken, so memory stays one row wide.
class Rows {
public:
    Rows(File& file, const std::string& mode, const std::string& profile, bool partial,
         std::optional<std::int32_t> layout)
        : file_(file) {
        // Runs on the calling thread with the GIL held, so a refusal is raised from the
        // constructor before any thread exists.
        plan_ = file.Plan(sink_, mode == "rgb" ? Mode::Rgb : Mode::Native, partial, layout);
        row_.resize(static_cast<std::size_t>(sink_.width) *
                    static_cast<std::size_t>(sink_.channels));
        sink_.destination = row_.data();
        sink_.oneRow = true;
        sink_.mutex = &mutex_;
        sink_.changed = &changed_;
        sink_.rowReady = &rowReady_;
        sink_.stop = &stop_;
        warnings_ = File::Warnings(plan_);
        // Started last, when the sink, the buffer and the flags are all set. The thread keeps
        // `this`, so the object must stay at its address until the join, and it copies the
        // profile, as the caller's string may be gone by then.
        thread_ = std::thread([this, profile] {
            std::optional<Failure> failure = file_.Load(sink_, plan_, profile);
            std::lock_guard lock(mutex_);
            // Stored under the mutex together with done_, so a reader that sees done_ also sees
            // the failure.
            failure_ = std::move(failure);
            done_ = true;
            changed_.notify_all();
        });
    }
    ~Rows() {
        py::gil_scoped_release released;
        // Joins in the body, before any member the thread uses is destroyed. The GIL is held again
        // when the body ends, as releasing the Python list of warnings needs it.
        Stop();
    }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    // The next row, or None at the end; the failure raised.
    py::object Next() {
        {
            py::gil_scoped_release released;
            // Declared after the GIL release, so the mutex is let go before the GIL is taken back;
            // holding it while waiting for the GIL could block the loading thread.
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return rowReady_ || done_; });
        }
        std::unique_lock lock(mutex_);
        // Tested before done_ counts for anything: the load may finish while its last row is still
        // waiting, and that row has to be handed out first.
        if (rowReady_) {
            std::vector<py::ssize_t> shape{sink_.width};
            if (sink_.channels != 1) shape.push_back(sink_.channels);
            py::array_t<std::uint8_t> row(shape);
            // Copied into a new array because row_ is filled again as soon as rowReady_ is cleared
            // and the loader wakes.
            std::memcpy(row.mutable_data(), row_.data(), row_.size());
            rowReady_ = false;
            changed_.notify_all();
            return row;
        }
        lock.unlock();
        // After a stop the failure is only the reading being cut short, so it is not raised.
        // Otherwise it is raised once, and later calls return None.
        if (failure_ && !stop_) {
            const Failure failure = *failure_;
            failure_.reset();
            Raise(failure, file_.path());
        }
        return py::none();
    }

    // May be called more than once; Stop joins the thread only while it is joinable. The GIL is
    // released so that other Python threads can run during the join.
    void Close() {
        py::gil_scoped_release released;
        Stop();
    }

    const py::list& warnings() const { return warnings_; }

private:
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so the loader cannot miss the wake-up between testing its
            // condition and going to sleep.
            stop_ = true;
            changed_.notify_all();
        }
        // Outside the lock, since the thread needs the mutex to leave its wait and to set done_.
        if (thread_.joinable()) thread_.join();
    }

    File& file_;
    RowSink sink_;
    ReadPlan plan_;
    std::vector<std::uint8_t> row_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool rowReady_ = false;
    bool stop_ = false;
    bool done_ = false;
    std::optional<Failure> failure_;
    py::list warnings_;
    std::thread thread_;
};

// An SCT file of `array`'s rows through SctWriter, in memory; the file's bytes.
py::bytes Encode(const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& array,
                 const py::bytes& title, double xDpi, double yDpi) {
    Codecs::SctImage image;
    // The number of axes decides the separations: (H, W) gives 1, and a third axis of 3 or 4 gives
    // that count. A shape such as (H, W, 1) is refused.
    if (array.ndim() == 2) {
        image.SeparationCount = 1;
    } else if (array.ndim() == 3 && (array.shape(2) == 3 || array.shape(2) == 4)) {
        image.SeparationCount = static_cast<std::uint8_t>(array.shape(2));
    } else {
        throw py::value_error("an image is (H, W) grey, (H, W, 3) RGB or (H, W, 4) CMYK inks");
    }
    // Checked before the casts below, which would otherwise cut the sizes short.
    if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX)
        throw py::value_error("the image is too large for an SCT file");
    image.Height = static_cast<std::int32_t>(array.shape(0));
    image.Width = static_cast<std::int32_t>(array.shape(1));
    image.XResolution = xDpi;
    image.YResolution = yDpi;
    // A named copy, because image.Title points into it and it must last until the writer is done.
    const std::string titleBytes = title;
    image.Title = reinterpret_cast<const std::uint8_t*>(titleBytes.data());
    image.TitleLength = static_cast<std::int32_t>(titleBytes.size());
    // Each call has its own set of files, so the fixed name cannot clash with another call or with
    // an open File.
    Platform::MemoryRedirects files;
    const std::uint8_t* rows = array.data();
    std::int32_t status = RESULT_OK;
    {
        py::gil_scoped_release released;
        Codecs::SctWriter writer;
        const std::size_t rowBytes = static_cast<std::size_t>(image.Width) * image.SeparationCount;
        status = writer.Open(files, kMemoryName, image);
        // Stops at the first row that fails; Close is then skipped, and that row's status is the
        // one raised.
        for (std::int32_t row = 0; status == RESULT_OK && row < image.Height; ++row)
            status = writer.WriteRow(rows + static_cast<std::size_t>(row) * rowBytes);
        if (status == RESULT_OK) status = writer.Close();
    }
    if (status != RESULT_OK) {
        Raise({"encode-failed",
               std::string(StatusReason(Operation::Save, status)) + ": " + StatusLabel(status),
               status},
              py::none());
    }
    const auto file = files.FileBytes(kMemoryName);
    // Copies the bytes out, since the span points into files, which is destroyed on return.
    return py::bytes(reinterpret_cast<const char*>(file.data()), file.size());
}

}  // namespace

PYBIND11_MODULE(_sct, m) {
    m.doc() = "The SCT codec's bindings; use the tessarine_sct package.";
    py::class_<File>(m, "File")
        .def(py::init<const py::object&, const py::object&, std::string, py::object>(),
             py::arg("path"), py::arg("data"), py::arg("name"), py::arg("shown"))
        .def_property_readonly("open_error", &File::openError)
        .def("info_json", &File::InfoJsonText, py::arg("cmyk_profile"))
        .def("check", &File::CheckProbe)
        .def("shape", &File::Shape, py::arg("mode"))
        .def("read", &File::Read, py::arg("mode"), py::arg("profile"), py::arg("partial"),
             py::arg("layout"));
    // Rows holds only a reference to its File, and its thread uses it, so keep_alive makes the
    // File live at least as long as the Rows object.
    py::class_<Rows>(m, "Rows")
        .def(py::init<File&, const std::string&, const std::string&, bool,
                      std::optional<std::int32_t>>(),
             py::arg("file"), py::arg("mode"), py::arg("profile"), py::arg("partial"),
             py::arg("layout"), py::keep_alive<1, 2>())
        .def("next", &Rows::Next)
        .def("close", &Rows::Close)
        .def_property_readonly("warnings", &Rows::warnings);
    m.def("encode", &Encode, py::arg("array"), py::arg("title"), py::arg("x_dpi"),
          py::arg("y_dpi"));
    // Returns None when the profile passes the check, and the reason as text when it does not; it
    // does not raise for a profile that fails.
    m.def("check_cmyk_profile", [](const std::string& path) -> std::optional<std::string> {
        std::string error;
        if (Color::CheckCmykProfile(path, error)) return std::nullopt;
        return error;
    });
    m.attr("DEFAULT_CMYK_PROFILE") = Color::kDefaultCmykProfile;
}
