#include "tools/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "tools/output_file.h"

namespace Sctool {
namespace {

// Never destroyed: the signal thread may run while the process exits.
std::mutex& ReportMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}
std::function<void()>& Report() {
    static auto* const report = new std::function<void()>;
    return *report;
}

[[noreturn]] void EndAsInterrupted(int signal) {
    RemoveEveryTemporary();
    {
        // Held while the report runs, so that a batch cannot end and take its state away.
        const std::lock_guard lock(ReportMutex());
        if (Report()) Report()();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Ended by the signal itself, so that a shell sees what it sent (130 for SIGINT).
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace

void HandleInterrupts() {
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaddset(&taken, signal);
    }
    // Blocked in every thread, taken only by sigwait below: no code runs in a signal handler,
    // and the report may lock and print.
    if (::pthread_sigmask(SIG_BLOCK, &taken, nullptr) != 0) return;
    std::thread([taken] {
        int signal = 0;
        while (::sigwait(&taken, &signal) != 0) {
        }
        EndAsInterrupted(signal);
    }).detach();
}

void SetInterruptReport(std::function<void()> report) {
    const std::lock_guard lock(ReportMutex());
    Report() = std::move(report);
}

}  // namespace Sctool
