// What happens when the user interrupts a run (SIGINT, SIGTERM, SIGHUP): every temporary is
// removed, a report registered here runs, and the process ends as the signal ends it.
#pragma once

#include <functional>

namespace Sctool {

// Runs `report` once, on the first of those signals, after every temporary is gone and before
// the process ends (exit status 128 + the signal). Empty to clear. A batch registers its
// summary so far.
void SetInterruptReport(std::function<void()> report);

}  // namespace Sctool
