#include "tools/interrupt.h"

#include <mutex>
#include <utility>

namespace Sctool {
namespace {

std::mutex gReportMutex;
std::function<void()> gReport;

}  // namespace

void SetInterruptReport(std::function<void()> report) {
    const std::lock_guard lock(gReportMutex);
    gReport = std::move(report);
}

}  // namespace Sctool
