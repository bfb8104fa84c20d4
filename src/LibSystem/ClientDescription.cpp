/*
 * Describes who is asking the service. client_id lays account facts over a fixed filler in a
 * 46-byte buffer: first the account name, then the first Ethernet adapter's address at bytes 38 to
 * 45. It digests the buffer with MD5 and writes the digest as UUID text, worked out once per
 * process. client_info puts together a fresh JSON description from the Helpers functions. Fact
 * turns a helper's exception into that fact's neutral value. The plug-in list comes from a
 * provider that SetPluginProvider installs and GetPlugins copies under a mutex.
 * GetInstallerPlugins reads each package in a folder through the package reader and looks up the
 * installed version through the installer.
 */
#include "LibSystem/ClientDescription.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "Generated/Version.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Md5.h"
#include "LibCommon/Unicode.h"
#include "LibSystem/InstallerPackage.h"
#include "LibWin32/Performance.h"
#include "LibWin32/Uuid.h"
#include "LibWin32/Version.h"
#include "Platform/Installer/Installer.h"

namespace Quillbeacon::System {
namespace {

// The client id's digest starts from this text, so it must never change: a change gives every
// installation a new id.
constexpr std::string_view kFiller = "Quillbeacon/client-id/filler/2e8f41c07d93b5a6c";
// The filler covers the whole buffer, so every byte is defined before the name and address are
// written over it.
static_assert(kFiller.size() == kClientIdBufferSize);

// Bytes 38 to 45, the last eight of the 46.
constexpr std::size_t kAddressOffset = 38;
constexpr std::size_t kAddressSize = 8;

// Function-local statics are built on first use, which the language makes thread-safe.
std::mutex& PluginLock() {
  static std::mutex lock;
  return lock;
}

PluginProvider& Plugins() {
  static PluginProvider provider;
  return provider;
}

// One fact of the description: its value, or the neutral one when it cannot be read, so that
// one unreadable fact does not keep a request from being made.
template <typename Read, typename Neutral>
json::Value Fact(const wchar_t* member, Read read, Neutral neutral) {
  // read() is called inside the try, so a helper that raises yields `neutral` instead of ending
  // client_info.
  try {
    return json::Value(read());
  } catch (const std::exception& error) {
    // The program's own exceptions were logged where they were raised.
    if (dynamic_cast<const Exception*>(&error) == nullptr)
      QB_LOG(2) << L"Client description: '" << member << L"' unreadable: " << error;
    return json::Value(neutral);
  }
}

}  // namespace

Digest ComputeMd5(const void* bytes, std::size_t length) {
  return Md5(bytes, length);
}

void GetEthernetAddress(const std::vector<Platform::IP_ADAPTER_INFO>& adapters,
                        std::uint8_t* buffer, std::size_t count) {
  // The first Ethernet adapter in the list wins; at most sizeof Address bytes are copied, so a
  // shorter address leaves the rest of the range as it was.
  for (const Platform::IP_ADAPTER_INFO& adapter : adapters) {
    if (adapter.Type == Platform::MIB_IF_TYPE_ETHERNET) {
      std::memcpy(buffer, adapter.Address, std::min(count, sizeof adapter.Address));
      return;
    }
  }
}

void GetEthernetAddress(std::uint8_t* buffer, std::size_t count) {
  std::vector<Platform::IP_ADAPTER_INFO> adapters;
  // When the adapter list cannot be read, the buffer is left as it is.
  if (Platform::GetAdaptersInfo(adapters))
    GetEthernetAddress(adapters, buffer, count);
}

ClientIdBuffer MakeClientIdBuffer() {
  ClientIdBuffer buffer;
  std::memcpy(buffer.data(), kFiller.data(), buffer.size());
  // A name that does not fit leaves the filler as it is.
  Platform::DWORD size = static_cast<Platform::DWORD>(buffer.size());
  // `size` goes in as the buffer's capacity; the name and its terminator overwrite the filler from
  // byte 0, and the call's result is not checked.
  Platform::GetUserNameExA(Platform::NameSamCompatible, reinterpret_cast<char*>(buffer.data()),
                           &size);
  // The address is written after the name, so where a long name reaches byte 38 the address takes
  // those bytes.
  GetEthernetAddress(buffer.data() + kAddressOffset, kAddressSize);
  return buffer;
}

Digest MakeClientIdHash() {
  const ClientIdBuffer buffer = MakeClientIdBuffer();
  return ComputeMd5(buffer.data(), buffer.size());
}

// Digest bytes 01 02 03 04 give Data1 0x04030201, so the text starts "04030201-"; bytes 4 and 5
// (05 06) give Data2 0x0605.
std::wstring FormatClientId(const Digest& digest) {
  Win32::UUID uuid;
  uuid.Data1 = static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
               static_cast<std::uint32_t>(digest[2]) << 16 |
               static_cast<std::uint32_t>(digest[3]) << 24;
  uuid.Data2 = static_cast<std::uint16_t>(digest[4] | digest[5] << 8);
  uuid.Data3 = static_cast<std::uint16_t>(digest[6] | digest[7] << 8);
  std::memcpy(uuid.Data4, digest.data() + 8, sizeof uuid.Data4);
  return Win32::UuidToStringW(uuid);
}

std::wstring client_id() {
  // Worked out once, whichever thread asks first; the others wait for it.
  static const std::wstring id = [] {
    try {
      return FormatClientId(MakeClientIdHash());
    } catch (const std::exception&) {
      return FormatClientId(Digest{});
    }
  }();
  return id;
}

void SetPluginProvider(PluginProvider provider) {
  std::lock_guard guard(PluginLock());
  Plugins() = std::move(provider);
}

Platform::UINT QueryProductInfo(const std::wstring& product_code, const std::wstring& property,
                                std::wstring& out) {
  wchar_t empty[1] = {L'\0'};
  Platform::DWORD size = 0;
  Platform::UINT result =
      Platform::MsiGetProductInfoW(product_code.c_str(), property.c_str(), empty, &size);
  // Any other first result, success included, is answered as it is, and `out` is not changed.
  if (result != Platform::ERROR_MORE_DATA)
    return result;
  std::vector<wchar_t> buffer(static_cast<std::size_t>(size) + 1);
  size += 1;
  result =
      Platform::MsiGetProductInfoW(product_code.c_str(), property.c_str(), buffer.data(), &size);
  if (result == Platform::ERROR_SUCCESS)
    out.assign(buffer.data(), size);
  return result;
}

void GetInstallerPlugin(const std::filesystem::path& package, std::wstring& name,
                        std::wstring& version) {
  // A file that is not a package gives nullopt here; a reader failure raises, and the caller
  // handles it.
  const std::optional<InstallerPackage> read = ReadInstallerPackage(package);
  if (!read)
    return;
  const auto plugin = read->properties.find(L"PLUGIN_NAME");
  if (plugin == read->properties.end() || plugin->second.empty())
    return;
  name = plugin->second;
  const auto upgrade = read->properties.find(L"UpgradeCode");
  const std::wstring upgrade_code = upgrade != read->properties.end() ? upgrade->second : L"";
  // 39 characters hold a braced 38-character product code and its terminator; index 0 asks for the
  // first related product only.
  wchar_t product_code[39] = {};
  if (Platform::MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, 0, product_code) ==
      Platform::ERROR_SUCCESS)
    QueryProductInfo(std::wstring(product_code, 38), L"VersionString", version);
}

// The error_code overloads keep filesystem failures from raising; they end the walk instead.
json::Object GetInstallerPlugins(const std::filesystem::path& folder) {
  json::Object plugins;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    return plugins;
  std::filesystem::directory_iterator entry(folder, error);
  // increment(error) sets `error` on failure, which ends the loop with the members found so far.
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    std::error_code kind_error;
    // An entry whose type cannot be read counts as not a regular file and is skipped.
    if (!entry->is_regular_file(kind_error))
      continue;
    std::wstring name;
    std::wstring version;
    try {
      GetInstallerPlugin(entry->path(), name, version);
    } catch (const std::exception& failure) {
      // A damaged package costs only itself, as a file that is not one does.
      QB_LOG(2) << L"Plug-in package skipped: " << FromPathLenient(entry->path()) << L", e:"
                << failure;
      continue;
    }
    // Both parts are needed; when two packages name the same plug-in, the later one in directory
    // order wins.
    if (!name.empty() && !version.empty())
      plugins[name] = version;
  }
  if (error)
    QB_LOG(2) << L"Installers folder unreadable, e:" << FromUtf8Lenient(error.message());
  return plugins;
}

namespace Helpers {

std::wstring GetMachineType() {
  Platform::SYSTEM_POWER_STATUS status;
  if (!Platform::GetSystemPowerStatus(&status))
    Raise(WindowsError::FromLastError(L"GetSystemPowerStatus"));
  // Bit 128 of the battery flag means no system battery; it is also set in 255, unknown, so that
  // case gives "desktop" as well.
  return (status.BatteryFlag & 128) != 0 ? L"desktop" : L"laptop";
}

std::wstring GetVersion() {
  Platform::OSVERSIONINFOEXW version;
  if (!Platform::GetVersionExW(&version))
    Raise(WindowsError::FromLastError(L"GetVersionEx"));
  // For example, major 6 and minor 1 give "6.1".
  return std::to_wstring(version.dwMajorVersion) + L"." + std::to_wstring(version.dwMinorVersion);
}

json::Object GetVersionExW() {
  Platform::OSVERSIONINFOEXW version;
  if (!Platform::GetVersionExW(&version))
    Raise(WindowsError::FromLastError(L"GetVersionEx"));
  json::Object object;
  object[L"major_version"] = version.dwMajorVersion;
  object[L"minor_version"] = version.dwMinorVersion;
  object[L"build_number"] = version.dwBuildNumber;
  object[L"service_pack_string"] = version.szCSDVersion;
  object[L"service_pack_major"] = version.wServicePackMajor;
  object[L"service_pack_minor"] = version.wServicePackMinor;
  object[L"suite_mask"] = version.wSuiteMask;
  object[L"product_type"] = version.wProductType;
  return object;
}

json::Object GetLocale() {
  json::Object locale;
  locale[L"locale_id"] = Platform::GetUserDefaultLCID();
  // The locale-name call exists from Windows 6.0 on.
  if (Win32::CheckWindowsVersion(6, 0, Win32::VER_GREATER_EQUAL))
    locale[L"locale_name"] = Win32::GetUserDefaultLocaleName();
  return locale;
}

json::Object GetSystemMetrics() {
  static constexpr std::pair<const wchar_t*, int> kMetrics[] = {
      {L"monitors", Platform::SM_CMONITORS},
      {L"screen_width", Platform::SM_CXSCREEN},
      {L"screen_height", Platform::SM_CYSCREEN},
      {L"virtual_Screen_width", Platform::SM_CXVIRTUALSCREEN},
      {L"virtual_Screen_height", Platform::SM_CYVIRTUALSCREEN},
      {L"mouse", Platform::SM_MOUSEPRESENT},
      {L"mouse_buttons", Platform::SM_CMOUSEBUTTONS},
      {L"mouse_wheel", Platform::SM_MOUSEWHEELPRESENT},
      {L"mouse_wheel_horizontal", Platform::SM_MOUSEHORIZONTALWHEELPRESENT}};
  json::Object metrics;
  for (const auto& [name, index] : kMetrics)
    metrics[name] = Platform::GetSystemMetrics(index);
  // Always written as 0.
  metrics[L"camera"] = 0;
  return metrics;
}

json::Object GetSystemDlls() {
  // Probed on every description: a system without the library is an answer, not an error, so
  // the loader is asked directly rather than through Win32::Library, which raises and logs.
  const Platform::HMODULE module = Platform::LoadLibrary("wininet.dll");
  if (module == nullptr)
    return json::Object();
  json::Object dlls;
  try {
    dlls[L"win_inet"] = Win32::GetFileVersion(module);
  } catch (const Exception&) {
    // Whatever was added before the failure is dropped, so the answer is all or nothing.
    dlls = json::Object();  // logged where it was raised
  }
  Platform::FreeLibrary(module);
  return dlls;
}

json::Object GetSystemStats() {
  json::Object stats;
  stats[L"up_time"] = Win32::GetSystemUpTime();
  return stats;
}

json::Object GetPlugins() {
  // The provider is copied under the lock and called after it is released, so a slow provider does
  // not block SetPluginProvider.
  PluginProvider provider;
  {
    std::lock_guard guard(PluginLock());
    provider = Plugins();
  }
  if (!provider)
    return json::Object();
  try {
    return provider();
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Installed plug-ins unreadable: " << error;
    return json::Object();
  }
}

}  // namespace Helpers

// system_dlls and plugins are not wrapped in Fact because their helpers catch their own failures.
json::Object client_info() {
  json::Object info;
  info[L"client_version"] = kProductVersion;
  info[L"machine_type"] = Fact(L"machine_type", Helpers::GetMachineType, L"desktop");
  info[L"os"] = L"windows";
  info[L"os_version"] = Fact(L"os_version", Helpers::GetVersion, L"");
  info[L"os_version_enhanced"] =
      Fact(L"os_version_enhanced", Helpers::GetVersionExW, json::Object());
  info[L"locale"] = Fact(L"locale", Helpers::GetLocale, json::Object());
  info[L"system_metrics"] = Fact(L"system_metrics", Helpers::GetSystemMetrics, json::Object());
  info[L"system_dlls"] = Helpers::GetSystemDlls();
  info[L"system_stats"] = Fact(L"system_stats", Helpers::GetSystemStats, json::Object());
  info[L"plugins"] = Helpers::GetPlugins();
  return info;
}

}  // namespace Quillbeacon::System
