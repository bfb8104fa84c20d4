#pragma once
// Facts about the running process and machine that Windows answers through kernel32 and
// version.dll. Paths and texts here are UTF-8; the wide-text wrappers sit above this layer.
// The process facts the bottom layer needs (thread id, image path, file version, performance
// counter) come with it from Platform/Base.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Base/Errors.h"
#include "Platform/Base/ProcessFacts.h"

namespace Quillbeacon::Platform {

// Makes `folder` and every missing folder above it (mode 0700). The folder itself must be a
// real folder (not a link) owned by this user, and is made private again when its mode was
// widened. False with the last error set: ERROR_PATH_NOT_FOUND when something else stands in
// its place, ERROR_ACCESS_DENIED when another user owns it, else the failing call's error.
bool CreatePrivateFolder(const std::filesystem::path& folder);

// The Windows version this system presents itself as: QUILLBEACON_WINDOWS_VERSION, written
// "major.minor" (the build is then 0) or "major.minor.build"; 6.1.7601 when unset, and when it
// is not of either form, which is logged.
struct WindowsVersion {
  DWORD major;
  DWORD minor;
  DWORD build;
};
WindowsVersion GetWindowsVersion();

// GetCurrentThemeName (uxtheme) for the emulated desktop: the file of the active visual style
// is QUILLBEACON_THEME, or Windows' default "C:\Windows\resources\Themes\Aero\Aero.msstyles"
// when unset. Set but empty means the classic look, with no visual style: the call then fails
// with HRESULT_FROM_WIN32(ERROR_NOT_FOUND) (E_PROP_ID_UNSUPPORTED), as Windows does. The name
// and its terminator are copied into `file_name`, `size` characters long; a smaller buffer
// answers HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER). The colour and size names of the
// style are not modelled.
HRESULT GetCurrentThemeName(wchar_t* file_name, int size);

// Seconds since the machine started (/proc/uptime); nothing when unreadable.
std::optional<double> GetSystemUpTime();

// The user's locale as a Windows locale name ("en-US" from LC_ALL or LANG "en_US.UTF-8").
// Without a usable setting (unset, "C", "POSIX") the answer is "en-US".
std::string GetUserLocaleName();

// Replaces each "%NAME%" whose NAME is set in the environment (names compare exactly, as
// Linux's do) by its value, read as UTF-8; any other "%" stays as written. With room for the
// result and its terminator in `size` characters, writes both and answers their count; else
// answers the count needed and leaves the buffer alone. 0 with ERROR_INVALID_PARAMETER for a
// null text.
DWORD ExpandEnvironmentStringsW(const wchar_t* text, wchar_t* buffer, DWORD size);

// A loaded shared library.
using HMODULE = void*;

// Loads a shared library. A path without "/" is searched the loader's usual way. Failures set
// the last error: ERROR_MOD_NOT_FOUND for a file that is not there, ERROR_SHARING_VIOLATION
// for one that another process holds locked while it writes it (an exclusive flock, as an
// installer replacing it takes), ERROR_BAD_EXE_FORMAT for anything else the loader refuses and
// for a path that names no regular file (a folder, a fifo, a device), which the loader never
// opens: a fifo would hold its open for ever.
HMODULE LoadLibrary(const std::string& path);
bool FreeLibrary(HMODULE module);
void* GetProcAddress(HMODULE module, const char* name);
// The file a module was loaded from; null means the program itself. Empty when unknown.
std::string GetModulePath(HMODULE module);

// The folder of the system's device classes, where the power supplies and network adapters
// are read: "/sys/class", or QUILLBEACON_SYS_CLASS_DIR when set (tests point it at a model).
std::filesystem::path GetSysClassFolder();

// GetUserNameExA: only the NameSamCompatible form "<HOST>\<user>" is known here, with the host
// name up to its first "." in upper case and the user from the password database. `size` goes
// in as the buffer's size in characters and comes out as the name's length without its
// terminator. When the name and its terminator do not fit, the buffer is left untouched, `size`
// is set to what is needed and the last error is ERROR_MORE_DATA.
inline constexpr int NameSamCompatible = 2;
bool GetUserNameExA(int name_format, char* buffer, DWORD* size);

// GetSystemPowerStatus, from the power supplies in "<sys class>/power_supply". A battery whose
// scope is "Device" (a mouse, a headset) is not the system's. Without a system battery the
// battery flag is 128; with one it is 1, 2 or 4 by charge (high above 66 %, low below 33 %,
// critical below 5 %) plus 8 while charging. A missing folder means no power supplies at all;
// any other unreadable folder fails with the last error set.
struct SYSTEM_POWER_STATUS {
  std::uint8_t ACLineStatus = 255;  // 0 off line, 1 on line, 255 unknown
  std::uint8_t BatteryFlag = 255;
  std::uint8_t BatteryLifePercent = 255;  // 255 unknown
  std::uint8_t SystemStatusFlag = 0;
  DWORD BatteryLifeTime = 0xFFFFFFFF;  // seconds, unknown
  DWORD BatteryFullLifeTime = 0xFFFFFFFF;
};
bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

// GetVersionExW with the extended record, for the emulated Windows version. The service pack
// follows from the build the way Windows numbers them (7601 is Windows 7 with Service Pack 1).
struct OSVERSIONINFOEXW {
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  std::wstring szCSDVersion;
  std::uint16_t wServicePackMajor = 0;
  std::uint16_t wServicePackMinor = 0;
  std::uint16_t wSuiteMask = 0;
  std::uint8_t wProductType = 0;
};
bool GetVersionExW(OSVERSIONINFOEXW* info);

// GetUserDefaultLCID: the Windows locale id of GetUserLocaleName's name; 0x1000 (a locale
// without an id of its own) for a name the table below does not know.
DWORD GetUserDefaultLCID();

// GetSystemMetrics for the metrics the machine description reads; 0 for any other. The screen
// is a model: a headless machine is one 1024 x 768 monitor with a three-button wheel mouse.
// QUILLBEACON_SCREEN "<width>x<height>" or "<width>x<height>x<monitors>" (monitors side by
// side) sets the screen instead.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_MOUSEPRESENT = 19;
inline constexpr int SM_CMOUSEBUTTONS = 43;
inline constexpr int SM_MOUSEWHEELPRESENT = 75;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;
inline constexpr int SM_CMONITORS = 80;
inline constexpr int SM_MOUSEHORIZONTALWHEELPRESENT = 91;
int GetSystemMetrics(int index);

// GetAdaptersInfo: the network adapters in "<sys class>/net" in index order, loopback left
// out. Wired Ethernet with a device behind it is MIB_IF_TYPE_ETHERNET; wireless adapters are
// IF_TYPE_IEEE80211; virtual ones (bridges, containers' pairs, tunnels: no device behind
// them) and everything else MIB_IF_TYPE_OTHER. The address field holds the hardware address
// followed by zero padding.
inline constexpr DWORD MIB_IF_TYPE_OTHER = 1;
inline constexpr DWORD MIB_IF_TYPE_ETHERNET = 6;
inline constexpr DWORD IF_TYPE_IEEE80211 = 71;
struct IP_ADAPTER_INFO {
  std::string AdapterName;
  DWORD Type = MIB_IF_TYPE_OTHER;
  DWORD AddressLength = 0;
  std::uint8_t Address[8] = {};
};
// False with the last error set when the adapters cannot be listed.
bool GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>& adapters);

}  // namespace Quillbeacon::Platform
