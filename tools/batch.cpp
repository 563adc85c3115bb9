/*
 * Turns command-line names into a list of files and runs a conversion over many of them in
 * parallel. Worker threads take jobs through a shared index and queue each outcome under a mutex;
 * the calling thread drains that queue and keeps the tallies, the report and the progress line to
 * itself, so those need no lock. Output paths and clash marks must be settled before RunBatch
 * starts, because the workers only read the jobs.
 */
#include "tools/batch.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tools/json.h"
#include "tools/messages.h"
#include "tools/output_file.h"
#include "tools/status_text.h"

namespace Sctool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string BaseName(const std::string& path) {
    // Trailing slashes go first, so "a/b/" gives "b" rather than an empty name.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string ReportLine(const Job& job, const Outcome& outcome, double seconds) {
    std::string line = "{\"file\": " + JsonString(job.source.path) + ", \"output\": " +
                       (outcome.output.empty() ? std::string("null") : JsonString(outcome.output)) +
                       ", \"ok\": " + (outcome.ok ? "true" : "false");
    // The status pair appears only when the codec supplied one; the other keys are present in
    // every line.
    if (outcome.status) {
        line += ", \"status\": " + std::to_string(*outcome.status) +
                ", \"statusName\": " + JsonString(StatusName(*outcome.status));
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    line += ", \"message\": " + JsonString(outcome.ok ? std::string() : outcome.message) +
            ", \"seconds\": " + time + ", \"bytes\": " + std::to_string(outcome.bytes) +
            ", \"skipped\": " + (outcome.skipped ? "true" : "false") +
            ", \"partial\": " + (outcome.partial ? "true" : "false") + "}\n";
    return line;
}

std::string Duration(double seconds) {
    // Rounds to the nearest second before splitting: 59.6 becomes "1:00" and 3725 becomes
    // "1:02:05".
    const auto total = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

// Where report lines go: a file made for them, or standard output.
class Report {
public:
    bool Open(const std::string& path, std::string& error) {
        // With no path file_ stays null, and Write then succeeds without doing anything.
        if (path.empty()) return true;
        if (path == "-") {
            // owned_ stays false, so the destructor leaves standard output open for the summary
            // and other messages.
            file_ = stdout;
            return true;
        }
        file_ = std::fopen(path.c_str(), "w");
        if (file_ == nullptr) error = "cannot write the report " + path;
        owned_ = file_ != nullptr;
        return file_ != nullptr;
    }
    ~Report() {
        if (owned_) std::fclose(file_);
    }
    bool Write(const std::string& line) {
        if (file_ == nullptr) return true;
        // Flushing per line keeps the report current while the batch runs and brings a write
        // error, such as a full disk, to light at the line that met it.
        return std::fputs(line.c_str(), file_) >= 0 && std::fflush(file_) == 0;
    }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

}  // namespace

std::optional<std::vector<Source>> ExpandSources(const std::vector<std::string>& names,
                                                 bool recursive, const char* command,
                                                 bool (*take)(const std::string& path),
                                                 int& exitStatus) {
    std::vector<Source> sources;
    for (const std::string& name : names) {
        std::error_code error;
        // The overload with an error code returns false for a missing name instead of throwing, so
        // such a name passes on as a file.
        if (name == "-" || !fs::is_directory(name, error)) {
            sources.push_back({name, name == "-" ? name : BaseName(name), true});
            continue;
        }
        if (!recursive) {
            exitStatus = UsageError(std::string(command) + ": '" + name +
                                    "' is a directory: give -r to take the files it holds");
            return std::nullopt;
        }
        std::vector<Source> found;
        const fs::path root(name);
        fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied,
                                              error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            std::error_code kind;
            if (!walk->is_regular_file(kind)) continue;
            const std::string path = walk->path().string();
            if (take != nullptr && !take(path)) continue;
            // The path below the root is kept so that equal names in different subdirectories get
            // different outputs: "in/a/x.sct" found under "in" becomes "a/x.sct".
            found.push_back({path, walk->path().lexically_relative(root).string(), false});
        }
        // A failed step ends the loop just as the end of the tree does. Testing here keeps a
        // partly walked directory from being taken for a whole one.
        if (error) {
            exitStatus = Failure(name, "cannot walk the directory: " + error.message());
            return std::nullopt;
        }
        // Directory iteration has no defined order. Only this directory's files are sorted, so the
        // order of the names on the command line is kept.
        std::sort(found.begin(), found.end(),
                  [](const Source& a, const Source& b) { return a.relative < b.relative; });
        sources.insert(sources.end(), found.begin(), found.end());
    }
    return sources;
}

std::string OutputPath(const std::string& directory, const Source& source,
                       const std::string& extension) {
    std::string relative = source.relative;
    const auto slash = relative.find_last_of('/');
    // The last dot counts only if it lies in the file name: "a/x.sct" loses ".sct", while
    // "a.b/file" is left whole.
    const auto dot = relative.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) && dot > 0)
        relative.resize(dot);
    std::string out = directory;
    if (!out.empty() && out.back() != '/') out += '/';
    return out + relative + extension;
}

void MarkClashes(std::vector<Job>& jobs) {
    std::map<std::string, std::string> writers;
    for (Job& job : jobs) {
        if (job.output.empty()) continue;
        // Paths are compared as normalised text, so "out/./a.tif" and "out/a.tif" clash, but links
        // are not resolved. emplace keeps the first entry, so every later clash names the first
        // writer.
        const auto [at, fresh] =
            writers.emplace(fs::path(job.output).lexically_normal().string(), job.source.path);
        if (!fresh) job.clash = at->second;
    }
}

int HardwareThreads() {
    cpu_set_t set;
    // The affinity mask counts the CPUs this process may run on, which can be fewer than the
    // machine has. The fallback may return 0 when the number is unknown, hence the max.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int RunBatch(const std::vector<Job>& jobs, const BatchOptions& options,
             const std::function<Outcome(const Job&)>& convert) {
    Report report;
    std::string error;
    // Opened before any thread starts, so this early return has no workers to join.
    if (!report.Open(options.report, error)) return Failure(options.report, error);

    struct Finished {
        std::size_t job;
        Outcome outcome;
        double seconds;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Finished> finished;
    std::atomic<std::size_t> next{0};

    auto work = [&] {
        // Each fetch of the atomic index yields a different number, so no job is run twice; a
        // worker stops at the first index past the end.
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            const Job& job = jobs[i];
            const auto start = Clock::now();
            Outcome outcome;
            std::error_code exists;
            // A clashing job never reaches convert, so it cannot overwrite the earlier job's
            // output. With ok and skipped both false it counts as failed.
            if (!job.clash.empty()) {
                outcome.messageFile = job.source.path;
                outcome.message =
                    "its output " + job.output + " is already the output of " + job.clash;
            } else if (options.noClobber && !job.output.empty() &&
                       fs::exists(fs::symlink_status(job.output, exists))) {
                // symlink_status does not follow links, so even a dangling link at the output path
                // counts as existing.
                outcome.skipped = true;
                outcome.messageFile = job.source.path;
                outcome.message = "skipped: " + job.output + " exists (--no-clobber)";
            } else {
                // Runs on several threads at once, so convert must allow concurrent calls. It must
                // not throw either: an exception leaving a thread function ends the program.
                outcome = convert(job);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            {
                const std::lock_guard lock(mutex);
                finished.push_back({i, std::move(outcome), seconds});
            }
            ready.notify_one();
        }
    };
    // Never more threads than jobs: 8 allowed and 3 jobs give 3. An empty list still starts one
    // worker, which returns at once.
    const int threads = std::max(1, std::min<int>(options.jobs, static_cast<int>(jobs.size())));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);

    // The inputs' sizes, once, for the rate and the time left.
    std::vector<std::uint64_t> sizes(jobs.size(), 0);
    std::uint64_t totalBytes = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::error_code error;
        const auto bytes = fs::file_size(jobs[i].source.path, error);
        // A size that cannot be read stays 0 and so adds nothing to the rate or the estimate.
        if (!error) sizes[i] = bytes;
        totalBytes += sizes[i];
    }
    std::size_t done = 0, converted = 0, skipped = 0, failed = 0;
    std::uint64_t bytesDone = 0;
    bool reportFailed = false;
    const auto start = Clock::now();
    {
        Progress progress;
        while (done < jobs.size()) {
            std::deque<Finished> batch;
            {
                std::unique_lock lock(mutex);
                // The timeout lets the progress line refresh during a long conversion; the batch
                // is then simply empty.
                ready.wait_for(lock, std::chrono::milliseconds(200),
                               [&] { return !finished.empty(); });
                // Taking the whole queue in one swap keeps the lock short, so workers do not wait
                // while messages and report lines are written.
                batch.swap(finished);
            }
            for (Finished& item : batch) {
                const Job& job = jobs[item.job];
                Outcome& outcome = item.outcome;
                ++done;
                // Skipped and failed files count too; otherwise the bytes left would never reach
                // zero.
                bytesDone += sizes[item.job];
                if (outcome.ok) {
                    ++converted;
                } else if (outcome.skipped) {
                    ++skipped;
                    Note(outcome.messageFile, outcome.message);
                } else {
                    ++failed;
                    Failure(outcome.messageFile, outcome.message);
                }
                // A failed report write does not stop the conversions; it is remembered and turns
                // the exit status into a failure.
                if (!report.Write(ReportLine(job, outcome, item.seconds))) reportFailed = true;
            }
            progress.Update([&] {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                const double rate = elapsed > 0 ? static_cast<double>(bytesDone) / elapsed : 0;
                std::string line = "sctool: " + std::to_string(done) + "/" +
                                   std::to_string(jobs.size()) + " files, " +
                                   std::to_string(failed) + " failed";
                char speed[32];
                std::snprintf(speed, sizeof speed, ", %.1f MB/s", rate / 1e6);
                line += speed;
                // With 300 MB in all and 100 MB done in 20 seconds, the rate is 5 MB/s and the 200
                // MB left show as "0:40 left".
                if (rate > 0 && totalBytes > bytesDone)
                    line += ", " + Duration(static_cast<double>(totalBytes - bytesDone) / rate) +
                            " left";
                return line;
            });
        }
    }
    // By now every outcome has arrived, so the workers have at most their last index check to do.
    // They use this function's locals by reference, so they must end before it returns.
    for (std::thread& thread : pool) thread.join();
    if (reportFailed) Failure(options.report, "writing the report failed");
    Say(std::to_string(converted) + " converted, " + std::to_string(skipped) + " skipped, " +
        std::to_string(failed) + " failed");
    return failed == 0 && !reportFailed ? kExitSuccess : kExitFailure;
}

}  // namespace Sctool
