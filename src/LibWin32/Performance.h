#pragma once
// Performance counters. The one counter this system knows is "\System\System Up Time".

#include <cstdint>
#include <string>
#include <type_traits>

namespace Quillbeacon::Win32 {

inline constexpr std::int32_t PDH_CSTATUS_NO_OBJECT = static_cast<std::int32_t>(0xC0000BB8);
inline constexpr std::int32_t PDH_NO_DATA = static_cast<std::int32_t>(0x800007D5);

// Reads the counter once. Raises WindowsError with the failing step's status:
// "PdhAddCounter" for a counter the system does not know, "PdhCollectQueryData" when it
// cannot be read.
std::int64_t ReadPerformanceCounter(const std::wstring& counter_path);

template <typename Value>
requires(
    std::is_same_v<Value, std::int32_t> ||
    std::is_same_v<Value, std::int64_t>) void GetPerformanceData(const std::wstring& counter_path,
                                                                 Value& value) {
  value = static_cast<Value>(ReadPerformanceCounter(counter_path));
}

// Seconds since the machine started; 0 when the counter cannot be read (logged).
std::int32_t GetSystemUpTime();

}  // namespace Quillbeacon::Win32
