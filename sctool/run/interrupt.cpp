#include "sctool/run/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "sctool/run/output_file.h"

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

// Sent by EndRun to the signal thread, which then takes any signal still pending: a real-time
// signal that nothing else sends.
int WakeSignal() { return SIGRTMIN + 1; }

struct SignalThread {
    sigset_t taken;  // the signals that end the process
    pthread_t thread;
    std::mutex mutex;
    std::condition_variable checked;
    bool pendingChecked = false;
};
SignalThread* gSignals = nullptr;  // set before any other thread starts, never destroyed

void TakeSignals(SignalThread& signals) {
    sigset_t waited = signals.taken;
    sigaddset(&waited, WakeSignal());
    for (;;) {
        int signal = 0;
        if (::sigwait(&waited, &signal) != 0) continue;
        if (signal != WakeSignal()) EndAsInterrupted(signal);
        const timespec now{};
        const int pending = ::sigtimedwait(&signals.taken, nullptr, &now);
        if (pending > 0) EndAsInterrupted(pending);
        {
            const std::lock_guard lock(signals.mutex);
            signals.pendingChecked = true;
        }
        signals.checked.notify_all();
    }
}

}  // namespace

void HandleInterrupts() {
    auto* signals = new SignalThread;
    sigemptyset(&signals->taken);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaddset(&signals->taken, signal);
    }
    // Blocked in every thread, taken only by sigwait: no code runs in a signal handler, and
    // the report may lock and print.
    sigset_t blocked = signals->taken;
    sigaddset(&blocked, WakeSignal());
    if (::pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0) return;
    std::thread thread([signals] { TakeSignals(*signals); });
    signals->thread = thread.native_handle();
    thread.detach();
    gSignals = signals;
}

int EndRun(int status) {
    SignalThread* const signals = gSignals;
    if (signals == nullptr) return status;
    std::unique_lock lock(signals->mutex);
    signals->pendingChecked = false;
    if (::pthread_kill(signals->thread, WakeSignal()) != 0) return status;
    // Never answered when a signal is being handled: the process then ends as that signal.
    signals->checked.wait(lock, [&] { return signals->pendingChecked; });
    return status;
}

void SetInterruptReport(std::function<void()> report) {
    const std::lock_guard lock(ReportMutex());
    Report() = std::move(report);
}

}  // namespace Sctool
