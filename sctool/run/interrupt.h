// What happens when the user interrupts a run (SIGINT, SIGTERM, SIGHUP): every temporary is
// removed and no new one made, a report registered here runs, and the process ends as the
// signal ends it.
#pragma once

#include <functional>

namespace Sctool {

// Takes those signals, except any the process was started ignoring (nohup), on a thread of
// their own. Call once, first in main, before any other thread starts: threads made later
// inherit the blocked signals.
void HandleInterrupts();

// `status`, unless one of those signals has come and is still to be handled: the process then
// ends as that signal ends it. For the end of main, so that a signal the signal thread has not
// yet taken is not lost to a normal exit.
int EndRun(int status);

// Runs `report` once, on the first of those signals, after every temporary is gone and before
// the process ends (exit status 128 + the signal). Empty to clear; a report that is running is
// waited for. A batch registers its summary so far.
void SetInterruptReport(std::function<void()> report);

}  // namespace Sctool
