#pragma once
// Who is asking: the client id, a stable identifier of this account on this machine, and the
// client description, a JSON picture of the program, the system, the screen, the locale and
// the installed plug-ins. Both go to the web service with its requests and to the pages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "Platform/Installer/Installer.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::System {

using Digest = std::array<std::uint8_t, 16>;

// 36 lower-case characters (8-4-4-4-12 hexadecimal digits). Worked out on the first call in
// the process, from any thread, and kept; never raises.
std::wstring client_id();

// The description, built anew on every call. A fact that cannot be read gets its neutral
// value (see the helpers) rather than failing the description.
json::Object client_info();

// The MD5 digest of the bytes. Never raises.
Digest ComputeMd5(const void* bytes, std::size_t length);

// Copies the first `count` bytes of the address field of the first wired Ethernet adapter
// into the buffer; copies nothing when there is none.
void GetEthernetAddress(std::uint8_t* buffer, std::size_t count);
void GetEthernetAddress(const std::vector<Platform::IP_ADAPTER_INFO>& adapters,
                        std::uint8_t* buffer, std::size_t count);

// The 46 bytes the client id digests: the fixed filler, the account name with its terminator
// over its start, and the Ethernet address over bytes 38 to 45.
inline constexpr std::size_t kClientIdBufferSize = 46;
using ClientIdBuffer = std::array<std::uint8_t, kClientIdBufferSize>;
ClientIdBuffer MakeClientIdBuffer();
Digest MakeClientIdHash();

// The digest read as a Windows UUID (first field a little-endian 32-bit number, the next two
// little-endian 16-bit numbers, the last eight bytes in order) and written as text.
std::wstring FormatClientId(const Digest& digest);

// The installed plug-ins as name -> installed version, for the description's "plugins".
// Nothing is installed until a provider is set; a provider that raises gives an empty object.
using PluginProvider = std::function<json::Object()>;
void SetPluginProvider(PluginProvider provider);

// Installer records and the installed products, here and for the plug-in list. Each answers
// the installer's result (0 on success) and changes `out` only on success. Packages themselves
// are read through the package reader (InstallerPackage.h).
//
// One string field of a record: its length first, then the text.
Platform::UINT GetMsiProperty(Platform::MSIHANDLE record, Platform::UINT field, std::wstring& out);
// A property of an installed product.
Platform::UINT QueryProductInfo(const std::wstring& product_code, const std::wstring& property,
                                std::wstring& out);
// The plug-in a package holds ("PLUGIN_NAME") and the version text of the installed product of
// its family, if any; both stay empty for a file that is not a package. Raises Exception when
// the package reader fails on the file.
void GetInstallerPlugin(const std::filesystem::path& package, std::wstring& name,
                        std::wstring& version);
// name -> installed version for every package among the regular files of the folder whose
// plug-in is installed; {} when the folder is missing. A file the package reader fails on is
// skipped with a log line; an unreadable folder ends the walk with the members found so far.
json::Object GetInstallerPlugins(const std::filesystem::path& folder);

// The description's parts. Those that read a system fact raise WindowsError naming the call
// that failed; client_info then uses the neutral value given here.
namespace Helpers {
// "desktop" without a system battery (battery flag bit 128, also set for 255, unknown),
// otherwise "laptop". Raises "GetSystemPowerStatus"; neutral: "desktop", as for an unknown
// battery.
std::wstring GetMachineType();
// "<major>.<minor>". Raises "GetVersionEx"; neutral: "".
std::wstring GetVersion();
// "os_version_enhanced". Raises "GetVersionEx"; neutral: an empty object.
json::Object GetVersionExW();
// "locale_id" and, from Windows 6.0 on, "locale_name".
json::Object GetLocale();
// The screen, the monitors and the mouse; "camera" is always 0.
json::Object GetSystemMetrics();
// "win_inet": the version of the system's HTTP library; an empty object when it cannot be
// loaded or read.
json::Object GetSystemDlls();
// "up_time" in seconds; 0 when unreadable.
json::Object GetSystemStats();
json::Object GetPlugins();
}  // namespace Helpers

}  // namespace Quillbeacon::System
