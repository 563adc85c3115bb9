/*
 * Turns names from a command line into sources, keeps outputs from overwriting each other, and
 * runs the resulting jobs on several threads. Clashes must be marked before the batch starts,
 * because the workers only read that mark. In RunBatch the workers draw job indexes from a shared
 * atomic counter and push their results onto a queue guarded by a mutex. The calling thread alone
 * empties that queue, and it does the counting, the messages, the report lines and the progress
 * line. An interrupt may ask for the summary at any moment, so the counts sit in a tally with its
 * own lock.
 */
#include "sctool/run/batch.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "codec/status.h"
#include "sctool/run/interrupt.h"
#include "sctool/cli/json.h"
#include "sctool/cli/messages.h"
#include "sctool/run/output_file.h"
#include "sctool/cli/status_text.h"

namespace Sctool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Tessarine::Kernel::Codecs::RESULT_OK;

// Trailing slashes are cut first so that the last component is not empty: "scans/a.sct/" gives
// "a.sct". A lone "/" is not cut, and gives an empty name.
std::string BaseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// One JSON object on one line. The output is named only when the job succeeded, was not skipped
// and has an output path; otherwise it is null and the message is kept.
std::string ReportLine(const Job& job, const Outcome& outcome, double seconds) {
    const bool wrote = outcome.ok && !outcome.skipped && !outcome.output.empty();
    std::string line = "{\"file\": " + JsonString(job.source.path) +
                       ", \"output\": " + (wrote ? JsonString(outcome.output) : "null") +
                       ", \"ok\": " + (outcome.ok ? "true" : "false");
    // The codec's status only where the codec failed: RESULT_OK beside a refusal would say
    // the opposite of `ok`.
    if (!outcome.ok && outcome.status && *outcome.status != RESULT_OK) {
        line += ", \"status\": " + std::to_string(*outcome.status) +
                ", \"statusName\": " + JsonString(StatusName(*outcome.status));
    }
    if (!outcome.reason.empty()) line += ", \"reason\": " + JsonString(outcome.reason);
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    line += ", \"message\": " + JsonString(wrote ? std::string() : outcome.message) +
            ", \"seconds\": " + time + ", \"bytes\": " + std::to_string(outcome.bytes) +
            ", \"skipped\": " + (outcome.skipped ? "true" : "false") +
            ", \"partial\": " + (outcome.partial ? "true" : "false") + "}\n";
    return line;
}

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60". From an hour
// up the hours are added: 3725 gives "1:02:05".
std::string Duration(double seconds) {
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

// Where report lines go: a file made afresh for them, or standard output. The first failure
// to write is kept, with its cause, and ends the writing.
class Report {
public:
    // An empty path means no report: file_ stays null, Write does nothing and Close returns 0.
    // Opening with "w" empties an existing file at once, so conflicts with inputs and outputs have
    // to be ruled out before this call.
    bool Open(const std::string& path, std::string& error) {
        if (path.empty()) return true;
        if (path == "-") {
            file_ = stdout;
            return true;
        }
        file_ = std::fopen(path.c_str(), "w");
        if (file_ == nullptr)
            error = std::string("cannot write the report: ") + std::strerror(errno);
        owned_ = file_ != nullptr;
        return file_ != nullptr;
    }
    ~Report() { Close(); }
    // Each line is flushed as it is written, so a failure shows at the line that met it and a run
    // cut short leaves the finished jobs' lines in the file. After the first error nothing more is
    // written.
    void Write(const std::string& line) {
        if (file_ == nullptr || error_ != 0) return;
        errno = 0;
        // A failure that sets no errno is kept as EIO, since 0 in error_ stands for no failure.
        if (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0)
            error_ = errno != 0 ? errno : EIO;
    }
    // The cause of the first failure, 0 for none.
    int Close() {
        // Only a file opened here is closed; standard output stays open for the rest of the
        // process. The result of fclose counts too, unless an earlier error is already kept.
        if (owned_ && std::fclose(file_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
        // Cleared so that the destructor's second call does not close the file twice.
        owned_ = false;
        file_ = nullptr;
        return error_;
    }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    int error_ = 0;
};

// Follows symbolic links, so a link and its target give the same device and inode. False when the
// path does not exist or cannot be reached.
bool Identity(const std::string& path, struct stat& info) {
    return ::stat(path.c_str(), &info) == 0;
}

// Compares as text only, without resolving links: from /w, "out/../r.json" becomes "/w/r.json". If
// the absolute path cannot be formed, the path is normalised as given.
std::string Normal(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? fs::path(path) : absolute).lexically_normal().string();
}

// Why `report` may not be written: it is an input or an output of the run. Empty when it may.
std::string ReportConflict(const std::vector<Job>& jobs, const std::string& report) {
    if (report.empty() || report == "-") return {};
    struct stat reportInfo {};
    const bool exists = Identity(report, reportInfo);
    const std::string normal = Normal(report);
    // Two existing files are compared by device and inode, which also catches hard links and
    // symbolic links. When either is missing, as an output not yet written often is, the
    // normalised names decide.
    const auto same = [&](const std::string& path) {
        struct stat info {};
        if (exists && Identity(path, info))
            return info.st_dev == reportInfo.st_dev && info.st_ino == reportInfo.st_ino;
        return Normal(path) == normal;
    };
    for (const Job& job : jobs) {
        // A source that already carries an error is never read, so the report cannot replace it as
        // an input.
        if (job.source.error.empty() && same(job.source.path))
            return "the report would replace the input " + DisplayName(job.source.path);
        if (!job.output.empty() && same(job.output))
            return "the report would be the output of " + DisplayName(job.source.path);
    }
    return {};
}

// A walk below `root`, depth first; the order is made afterwards.
class Walker {
public:
    Walker(const fs::path& root, bool followLinks, bool (*take)(const std::string&),
           std::vector<Source>& found)
        : root_(root), follow_(followLinks), take_(take), found_(found) {}

    // Recurses into each directory and adds what it finds to found_. Trouble is added as a source
    // with an error text instead of ending the walk, so it surfaces later as one failed job.
    void Directory(const fs::path& directory) {
        struct stat info {};
        const bool known = ::stat(directory.c_str(), &info) == 0;
        if (known) {
            // Only the directories on the current path down are compared, not all those visited. A
            // link inside a/b that leads back to a is caught, while two sibling links to one
            // directory are both walked.
            for (const auto& [device, inode] : ancestors_) {
                if (device == info.st_dev && inode == info.st_ino) {
                    Fail(directory, "a symbolic link leads back to a directory above it");
                    return;
                }
            }
            ancestors_.emplace_back(info.st_dev, info.st_ino);
        }
        std::error_code error;
        fs::directory_iterator entries(directory, error);
        // When increment fails, the loop ends with the error still set; the entries found before
        // it are kept and the directory is added as a failure below.
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            const fs::directory_entry& entry = *entries;
            std::error_code kind;
            // Asked without following links, so that a link can be recognised and left out unless
            // links are to be followed.
            fs::file_status status = entry.symlink_status(kind);
            if (kind) continue;
            if (fs::is_symlink(status)) {
                if (!follow_) continue;
                status = entry.status(kind);
                if (kind) continue;  // a link to nothing
            }
            if (fs::is_directory(status)) {
                Directory(entry.path());
            } else if (fs::is_regular_file(status)) {
                const std::string path = entry.path().string();
                // A temporary a killed run left holds part of an image: no walk takes one.
                if (IsTemporaryName(path) || (take_ != nullptr && !take_(path))) continue;
                found_.push_back(
                    {path, entry.path().lexically_relative(root_).string(), false, {}});
            }
        }
        if (error) Fail(directory, "cannot read the directory: " + error.message());
        // Removed only if it was added above, which keeps ancestors_ equal to the chain of open
        // directories.
        if (known) ancestors_.pop_back();
    }

private:
    void Fail(const fs::path& directory, const std::string& why) {
        found_.push_back(
            {directory.string(), directory.lexically_relative(root_).string(), false, why});
    }

    // A reference, so the root path must outlive the walker.
    const fs::path& root_;
    const bool follow_;
    bool (*const take_)(const std::string&);
    std::vector<Source>& found_;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

// What a batch has done, for the summary at the end or at an interrupt, which may come from
// another thread while workers run.
struct Tally {
    // Guards the three counts. total is set before the interrupt report is installed and does not
    // change afterwards.
    std::mutex mutex;
    std::size_t total = 0;
    std::size_t converted = 0, skipped = 0, failed = 0;

    std::string Summary(bool interrupted) {
        const std::lock_guard lock(mutex);
        std::string text = std::to_string(converted) + " converted, " + std::to_string(skipped) +
                           " skipped, " + std::to_string(failed) + " failed";
        // With a total of 10 and counts of 4, 1 and 2, an interrupt reports 3 not done. A job
        // counts as done only once the calling thread has taken its result from the queue.
        const std::size_t done = converted + skipped + failed;
        if (interrupted)
            text = "interrupted: " + text + ", " + std::to_string(total - done) + " not done";
        return text;
    }
};

}  // namespace

// Returns the sources in the order of the names, with each directory replaced by its files. A
// directory without `recursive` gives nullopt and sets exitStatus, which is otherwise left alone.
// The `take` filter applies to walked files only: a file named directly is always taken.
std::optional<std::vector<Source>> ExpandSources(const std::vector<std::string>& names,
                                                 bool recursive, bool followLinks,
                                                 const char* command,
                                                 bool (*take)(const std::string& path),
                                                 int& exitStatus) {
    std::vector<Source> sources;
    for (const std::string& name : names) {
        std::error_code error;
        // A name that does not exist is no directory either, so it becomes a source here and does
        // not stop the other names.
        if (name == "-" || !fs::is_directory(name, error)) {
            sources.push_back({name, name == "-" ? name : BaseName(name), true, {}});
            continue;
        }
        if (!recursive) {
            exitStatus = UsageError(std::string(command) + ": '" + DisplayName(name) +
                                    "' is a directory: give -r to take the files it holds");
            return std::nullopt;
        }
        std::vector<Source> found;
        const fs::path root(name);
        Walker(root, followLinks, take, found).Directory(root);
        // Directory iteration has no fixed order; sorting within each named directory makes the
        // job order repeatable, and the order decides which of two clashing jobs keeps its output.
        std::sort(found.begin(), found.end(),
                  [](const Source& a, const Source& b) { return a.relative < b.relative; });
        sources.insert(sources.end(), found.begin(), found.end());
    }
    return sources;
}

// Keeps the source's relative folders and replaces its last extension: "a/b.sct" with ".png" under
// "out" gives "out/a/b.png". A dot in a folder name is left alone, so "v1.2/scan" becomes
// "out/v1.2/scan.png".
std::string OutputPath(const std::string& directory, const Source& source,
                       const std::string& extension) {
    std::string relative = source.relative;
    const auto slash = relative.find_last_of('/');
    const auto dot = relative.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) && dot > 0)
        relative.resize(dot);
    std::string out = directory;
    if (!out.empty() && out.back() != '/') out += '/';
    return out + relative + extension;
}

// The first job in order keeps a shared output, and each later one records that job's source path
// in clash. Jobs with no output or with a source error write nothing and do not take part. The
// groups hold pointers into `jobs`, which must not be resized meanwhile.
void MarkClashes(std::vector<Job>& jobs, bool (*skips)(const Source& source)) {
    std::map<std::string, std::vector<Job*>> writers;
    for (Job& job : jobs) {
        if (job.output.empty() || !job.source.error.empty()) continue;
        // Normalised so that "out/./a.png" and "out/a.png" fall into one group; links are not
        // resolved.
        writers[fs::path(job.output).lexically_normal()].push_back(&job);
    }
    for (auto& [output, group] : writers) {
        if (group.size() < 2) continue;
        const Job* keeper = nullptr;
        for (Job* job : group) {
            // A source that will be skipped writes nothing, so it neither claims the output nor
            // clashes over it.
            if (skips != nullptr && skips(job->source)) continue;
            if (keeper == nullptr) {
                keeper = job;
            } else {
                job->clash = keeper->source.path;
            }
        }
    }
}

// Counts the processors this process may run on: limited to 2 of 16, it returns 2. The fallback
// may report 0 when the number is unknown, so the result is held to at least 1.
int HardwareThreads() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Returns success only if no job failed and the report was written in full. Skipped jobs do not
// count as failures.
int RunBatch(const std::vector<Job>& jobs, const BatchOptions& options,
             const std::function<Outcome(const Job&)>& convert) {
    // Checked before the report is opened, because opening would already have emptied an input of
    // the same name.
    if (const std::string conflict = ReportConflict(jobs, options.report); !conflict.empty())
        return Failure(options.report, conflict);
    // Comes before the report is opened, so that a refusal leaves an existing report untouched.
    if (options.beforeStart && !options.beforeStart()) return kExitFailure;
    Report report;
    std::string error;
    if (!report.Open(options.report, error)) return Failure(options.report, error);

    struct Finished {
        std::size_t job;
        Outcome outcome;
        double seconds;
    };
    // Guards `finished` alone. The job counter and start times are atomic, and the bookkeeping
    // further down belongs to the calling thread.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Finished> finished;
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    // When each job started, in nanoseconds after `start`; -1 before.
    const std::unique_ptr<std::atomic<std::int64_t>[]> startedAt(
        new std::atomic<std::int64_t>[jobs.size()]);
    // Set before any worker exists, since the progress line may look at a job that was taken but
    // has not stamped its start yet.
    for (std::size_t i = 0; i < jobs.size(); ++i) startedAt[i] = -1;

    auto work = [&] {
        // Each fetch gives a worker an index no other gets. Every worker ends by drawing one index
        // past the last job, so `next` can finish above jobs.size().
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            const Job& job = jobs[i];
            const auto begun = Clock::now();
            startedAt[i] =
                std::chrono::duration_cast<std::chrono::nanoseconds>(begun - start).count();
            Outcome outcome;
            std::error_code exists;
            // The first case that applies decides, and only the last one calls convert. A source
            // error or a clash is therefore reported even where the output exists and no-clobber
            // is set.
            if (!job.source.error.empty()) {
                outcome.messageFile = job.source.path;
                outcome.message = job.source.error;
                outcome.reason = "read-error";
            } else if (!job.clash.empty()) {
                outcome.messageFile = job.source.path;
                outcome.message = "its output " + DisplayName(job.output) +
                                  " is already the output of " + DisplayName(job.clash);
                outcome.reason = "clash";
            } else if (options.noClobber && !job.output.empty() &&
                       fs::exists(fs::symlink_status(job.output, exists)) &&
                       (options.skips == nullptr || !options.skips(job.source))) {
                // A dangling link is a name taken too.
                outcome.ok = outcome.skipped = true;
                outcome.messageFile = job.source.path;
                outcome.message = "skipped: " + DisplayName(job.output) + " exists (--no-clobber)";
                // This reason is matched when results are printed: such a skip is noted only in
                // verbose mode.
                outcome.reason = "exists";
            } else {
                outcome = convert(job);
                // Without this a skip could appear in the report with "ok" false, although it is
                // tallied as skipped and does not fail the run.
                if (outcome.skipped) outcome.ok = true;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
            {
                const std::lock_guard lock(mutex);
                finished.push_back({i, std::move(outcome), seconds});
            }
            ready.notify_one();
        }
    };

    const auto tally = std::make_shared<Tally>();
    tally->total = jobs.size();
    // The callback holds its own share of the tally, so the counts stay valid even if it is still
    // running when this function returns.
    SetInterruptReport([tally] { Say(tally->Summary(true)); });

    // No more threads than jobs: 8 asked for with 3 jobs gives 3. An empty batch still starts one,
    // which finds nothing and ends.
    const int threads = std::max(1, std::min<int>(options.jobs, static_cast<int>(jobs.size())));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work);

    // The inputs' sizes, once, for the rate and the time left.
    std::vector<std::uint64_t> sizes(jobs.size(), 0);
    std::uint64_t totalBytes = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::error_code sizeError;
        const auto bytes = fs::file_size(jobs[i].source.path, sizeError);
        // On an error file_size returns a huge value, so the size stays 0; that is the case for an
        // input that is missing.
        if (!sizeError) sizes[i] = bytes;
        totalBytes += sizes[i];
    }
    std::vector<bool> done(jobs.size(), false);
    std::size_t doneCount = 0, failedCount = 0;
    std::uint64_t bytesDone = 0, convertedBytes = 0;
    double convertedSeconds = 0;
    {
        Progress progress;
        while (doneCount < jobs.size()) {
            std::deque<Finished> batch;
            {
                std::unique_lock lock(mutex);
                // Wakes at least every 200 ms even if no job has ended, so the progress line keeps
                // moving during long conversions.
                ready.wait_for(lock, std::chrono::milliseconds(200),
                               [&] { return !finished.empty(); });
                // Takes all waiting results at once, so that printing and report writing happen
                // without holding up the workers.
                batch.swap(finished);
            }
            for (Finished& item : batch) {
                const Job& job = jobs[item.job];
                Outcome& outcome = item.outcome;
                done[item.job] = true;
                ++doneCount;
                bytesDone += sizes[item.job];
                {
                    const std::lock_guard lock(tally->mutex);
                    if (outcome.skipped) {
                        ++tally->skipped;
                    } else if (outcome.ok) {
                        ++tally->converted;
                    } else {
                        ++tally->failed;
                    }
                }
                if (outcome.ok && !outcome.skipped) {
                    convertedBytes += sizes[item.job];
                    convertedSeconds += item.seconds;
                } else if (outcome.skipped) {
                    if (outcome.reason != "exists" || options.verbose)
                        Note(outcome.messageFile, outcome.message);
                } else {
                    ++failedCount;
                    Failure(outcome.messageFile, outcome.message);
                }
                // Lines go out as jobs finish, which with several threads need not be the order of
                // the jobs.
                report.Write(ReportLine(job, outcome, item.seconds));
            }
            progress.Update([&] {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                const auto now = static_cast<double>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                        .count());
                std::vector<InFlight> inFlight;
                // Bounded because the counter runs past the end once the workers find no more
                // jobs.
                const std::size_t taken = std::min(next.load(), jobs.size());
                for (std::size_t i = 0; i < taken; ++i) {
                    const std::int64_t at = startedAt[i];
                    // A job that has ended but whose result is still queued counts as in flight
                    // until the next round.
                    if (done[i] || at < 0) continue;
                    inFlight.push_back({sizes[i], (now - static_cast<double>(at)) / 1e9});
                }
                // Files skipped or failed count as done, without adding to the pace.
                const double bytes = BytesDone(convertedBytes, convertedSeconds, inFlight) +
                                     static_cast<double>(bytesDone - convertedBytes);
                const double rate = elapsed > 0 ? bytes / elapsed : 0;
                std::string line = "sctool: " + std::to_string(doneCount) + "/" +
                                   std::to_string(jobs.size()) + " files, " +
                                   std::to_string(failedCount) + " failed";
                char speed[32];
                std::snprintf(speed, sizeof speed, ", %.1f MB/s", rate / 1e6);
                line += speed;
                // Left out while there is no rate to divide by or nothing remains. With 50 MB done
                // in 10 s the rate is 5 MB/s, so a total of 200 MB leaves 150 MB, or "0:30 left".
                if (rate > 0 && static_cast<double>(totalBytes) > bytes)
                    line +=
                        ", " + Duration((static_cast<double>(totalBytes) - bytes) / rate) + " left";
                return line;
            });
        }
    }
    // Every result has been taken by now, so the workers have only to find the counter exhausted
    // and return.
    for (std::thread& thread : pool) thread.join();
    SetInterruptReport({});
    bool failed = tally->failed != 0;
    // An incomplete report fails the run even when every conversion succeeded.
    if (const int cause = report.Close(); cause != 0) {
        Failure(options.report == "-" ? "standard output" : options.report,
                std::string("cannot write the report: ") + std::strerror(cause));
        failed = true;
    }
    Say(tally->Summary(false));
    return failed ? kExitFailure : kExitSuccess;
}

}  // namespace Sctool
