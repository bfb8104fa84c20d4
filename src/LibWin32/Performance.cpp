/*
 * Answers performance counters from the platform's up-time figure, the only counter path
 * recognised. GetSystemUpTime reads it through GetPerformanceData, narrowing it to 32 bits, and
 * turns any raise into 0.
 */
#include "LibWin32/Performance.h"

#include "LibCommon/Exceptions.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Win32 {

std::int64_t ReadPerformanceCounter(const std::wstring& counter_path) {
  // An exact, case-sensitive comparison; any other path fails with the status an unknown counter
  // gives.
  if (counter_path != L"\\System\\System Up Time") {
    Raise(WindowsError(PDH_CSTATUS_NO_OBJECT, L"PdhAddCounter"));
  }
  const auto seconds = Platform::GetSystemUpTime();
  if (!seconds)
    Raise(WindowsError(PDH_NO_DATA, L"PdhCollectQueryData"));
  return static_cast<std::int64_t>(*seconds);
}

std::int32_t GetSystemUpTime() {
  try {
    std::int32_t seconds = 0;
    GetPerformanceData(L"\\System\\System Up Time", seconds);
    return seconds;
  } catch (const Exception&) {
    return 0;  // already logged by the raise
  }
}

}  // namespace Quillbeacon::Win32
