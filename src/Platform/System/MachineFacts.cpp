/*
 * Answers Windows-style questions about the machine and process from Linux sources: environment
 * variables, /proc, the sysfs class folder, the password database, the host name and the dynamic
 * loader. Each function stands alone and reports failure through SetLastError with a Windows error
 * code, mapped from errno where a system call failed. GetSysClassFolder is shared by the power and
 * network readers, so one setting redirects both. GetUserDefaultLCID builds on GetUserLocaleName,
 * and GetVersionExW on GetWindowsVersion. Only GetWindowsVersion keeps state: a mutex-guarded copy
 * of the last refused setting.
 */
#include "Platform/System/MachineFacts.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Base/Errors.h"
#include "Platform/Posix/PrivateFile.h"
#include "Platform/Posix/RegularFile.h"

namespace Quillbeacon::Platform {

bool CreatePrivateFolder(const std::filesystem::path& folder) {
  // errno is read straight after the failing call, before anything else can overwrite it.
  if (MakePrivateFolder(folder))
    return true;
  // ENOTDIR when something else stands in its place, EACCES when another user owns it.
  SetLastErrorFromErrno(errno);
  return false;
}

namespace {

// "major.minor" or "major.minor.build": decimal numbers of up to nine digits, nothing else.
std::optional<WindowsVersion> ParseWindowsVersion(std::string_view text) {
  // Each part is capped at nine digits, so 999999999 is the largest and no DWORD overflows;
  // 1234567890 is refused at its tenth digit.
  DWORD numbers[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits == 0 || ++count == 3)
        return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 9) {
      numbers[count] = numbers[count] * 10 + static_cast<DWORD>(c - '0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  // A trailing dot or no dot at all fails: "6." and "6" are refused, while "6.1" gives 6.1.0
  // because the unread build keeps its 0.
  if (digits == 0 || count == 0)
    return std::nullopt;
  return WindowsVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace

WindowsVersion GetWindowsVersion() {
  constexpr WindowsVersion kDefault{6, 1, 7601};
  const char* text = std::getenv("QUILLBEACON_WINDOWS_VERSION");
  if (text == nullptr)
    return kDefault;
  if (const std::optional<WindowsVersion> version = ParseWindowsVersion(text))
    return *version;
  // Said once per value, not at every look.
  static std::mutex lock;
  static std::string refused;
  std::lock_guard<std::mutex> guard(lock);
  // Only the most recent refused value is kept, so setting A, then B, then A again logs three
  // times; the lock keeps concurrent callers from tearing the string.
  if (refused != text) {
    refused = text;
    QB_LOG(1) << L"QUILLBEACON_WINDOWS_VERSION \"" << FromUtf8Lenient(refused)
              << L"\" is not a version (major.minor or major.minor.build); using 6.1.7601.";
  }
  return kDefault;
}

HRESULT GetCurrentThemeName(wchar_t* file_name, int size) {
  const char* setting = std::getenv("QUILLBEACON_THEME");
  const std::wstring name = setting == nullptr
                                ? L"C:\\Windows\\resources\\Themes\\Aero\\Aero.msstyles"
                                : FromUtf8Lenient(setting);
  if (name.empty())
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  // The terminator needs a slot too, so a 10-character name needs a size of 11 or more; a null
  // buffer or a non-positive size is reported as too small.
  if (file_name == nullptr || size <= 0 || name.size() >= static_cast<std::size_t>(size))
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::copy(name.begin(), name.end(), file_name);
  file_name[name.size()] = L'\0';
  return S_OK;
}

std::optional<double> GetSystemUpTime() {
  std::ifstream file("/proc/uptime");
  double seconds = 0;
  if (!(file >> seconds))
    return std::nullopt;
  return seconds;
}

std::string GetUserLocaleName() {
  // LC_ALL wins over LANG. An unset or empty variable falls through to the next, but a set one
  // decides the answer even when unusable, so LC_ALL=C gives en-US without looking at LANG.
  for (const char* variable : {"LC_ALL", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
      continue;
    std::string name(value);
    // Drops the codeset and modifier: "en_US.UTF-8" and "de_DE@euro" become "en_US" and "de_DE".
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX" || name.size() > 84)
      return "en-US";
    // Underscores become hyphens; any byte outside ASCII letters, digits and '-' rejects the whole
    // name.
    for (char& c : name) {
      if (c == '_')
        c = '-';
      const bool fits =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!fits)
        return "en-US";
    }
    return name;
  }
  return "en-US";
}

DWORD ExpandEnvironmentStringsW(const wchar_t* text, wchar_t* buffer, DWORD size) {
  if (text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring_view source(text);
  std::wstring expanded;
  std::size_t at = 0;
  // Scans pairs of '%' from left to right; text after the last unpaired '%' is copied as it
  // stands.
  while (at < source.size()) {
    const std::size_t open = source.find(L'%', at);
    const std::size_t close = open == std::wstring_view::npos ? open : source.find(L'%', open + 1);
    if (close == std::wstring_view::npos) {
      expanded += source.substr(at);
      break;
    }
    expanded += source.substr(at, open - at);
    const std::wstring_view name = source.substr(open + 1, close - open - 1);
    // An empty name, as in "%%", is never looked up, so "%%" comes out unchanged.
    const char* value = name.empty() ? nullptr : std::getenv(ToUtf8Lenient(name).c_str());
    if (value == nullptr) {
      // Not a reference: the closing "%" may open the next one.
      expanded += source.substr(open, close - open);
      // Example: "50% of %HOME%" first tries " of ", which is unset, so "% of " is copied and the
      // scan restarts at the second '%', which then pairs with the third to expand HOME.
      at = close;
    } else {
      expanded += FromUtf8Lenient(value);
      at = close + 1;
    }
  }
  // The count includes the terminator and is returned whether or not the copy happened, so a first
  // call with a null buffer gives the size to allocate.
  const auto needed = static_cast<DWORD>(expanded.size() + 1);
  if (buffer != nullptr && size >= needed) {
    std::copy(expanded.begin(), expanded.end(), buffer);
    buffer[expanded.size()] = L'\0';
  }
  return needed;
}

HMODULE LoadLibrary(const std::string& path) {
  // A bare name is left to dlopen's own search, so the file checks apply only to paths.
  if (path.find('/') != std::string::npos) {
    // Only a regular file can be a library; anything else (a fifo would hold the loader's own
    // open for ever) is refused before the loader sees it.
    const FileDescriptor file = OpenRegularFile(path);
    if (!file) {
      SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND
                   : errno == EINVAL                   ? ERROR_BAD_EXE_FORMAT
                                                       : Win32ErrorFromErrno(errno));
      return nullptr;
    }
    // A non-blocking shared lock fails with EWOULDBLOCK only while another holder has an exclusive
    // lock; any other flock failure is ignored and loading goes on.
    const bool held = ::flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (held) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return nullptr;
    }
  }
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlopen sets no errno to map, so the error follows the path's form: a bare name is reported
    // as not found, and a path that passed the checks above as refused.
    SetLastError(path.find('/') == std::string::npos ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
  }
  return module;
}

bool FreeLibrary(HMODULE module) {
  // A null handle is rejected before dlclose sees it.
  if (module == nullptr || ::dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

void* GetProcAddress(HMODULE module, const char* name) {
  // dlsym would take a null handle as RTLD_DEFAULT and search every loaded library, so a null
  // module is answered as not found instead.
  void* address = module == nullptr ? nullptr : ::dlsym(module, name);
  if (address == nullptr)
    SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

std::string GetModulePath(HMODULE module) {
  if (module == nullptr)
    return GetProcessImagePath();
  link_map* map = nullptr;
  // dlinfo gives the loader's link-map entry for the handle; its l_name is the file the loader
  // mapped.
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  // The program itself appears with an empty name.
  return map->l_name[0] == '\0' ? GetProcessImagePath() : std::string(map->l_name);
}

namespace {

// The first line of a small file, without its line end; empty when unreadable.
std::string ReadLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  // getline on a file that failed to open leaves the line empty, which callers treat as an absent
  // attribute.
  std::getline(file, line);
  return line;
}

}  // namespace

std::filesystem::path GetSysClassFolder() {
  const char* folder = std::getenv("QUILLBEACON_SYS_CLASS_DIR");
  // An empty setting counts as unset.
  return folder != nullptr && *folder != '\0' ? folder : "/sys/class";
}

bool GetUserNameExA(int name_format, char* buffer, DWORD* size) {
  if (name_format != NameSamCompatible || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  passwd entry{};
  passwd* found = nullptr;
  // The scratch holds the strings of the password entry. getpwuid_r returns its error directly
  // rather than through errno, which is why that value is passed on.
  std::string scratch(16384, '\0');
  const int error = ::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &found);
  if (error != 0 || found == nullptr || entry.pw_name == nullptr) {
    SetLastErrorFromErrno(error != 0 ? error : ENOENT);
    return false;
  }
  char host[256] = {};
  // Passing one less than the buffer's size keeps the last byte zero, so the name stays terminated
  // even when cut short.
  if (::gethostname(host, sizeof host - 1) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  std::string name(host, ::strnlen(host, sizeof host));
  name = name.substr(0, name.find('.'));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  name += '\\';
  name += entry.pw_name;
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return true;
}

bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::filesystem::path folder = GetSysClassFolder() / "power_supply";
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    SetLastErrorFromErrno(error.value());
    return false;
  }
  std::vector<std::filesystem::path> supplies;
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error))
    supplies.push_back(entries->path());
  if (error && error != std::errc::no_such_file_or_directory) {
    SetLastErrorFromErrno(error.value());
    return false;
  }
  // Sorting makes the choice of battery repeatable: the first system battery by folder name is the
  // one reported, and later ones are skipped.
  std::sort(supplies.begin(), supplies.end());

  SYSTEM_POWER_STATUS result;
  bool mains_seen = false, mains_online = false, battery_seen = false;
  for (const auto& supply : supplies) {
    const std::string type = ReadLine(supply / "type");
    if (type == "Mains" || type == "USB") {
      mains_seen = true;
      // Any online mains or USB supply puts the machine on line.
      mains_online = mains_online || ReadLine(supply / "online") == "1";
    } else if (type == "Battery" && !battery_seen) {
      // Peripherals report their batteries here too.
      if (ReadLine(supply / "scope") == "Device" || ReadLine(supply / "present") == "0")
        continue;
      battery_seen = true;
      const std::string state = ReadLine(supply / "status");
      int capacity = -1;
      if (std::sscanf(ReadLine(supply / "capacity").c_str(), "%d", &capacity) != 1 ||
          capacity < 0 || capacity > 100)
        capacity = -1;
      std::uint8_t flag = 0;
      // Worked values: 80 gives 1, 50 gives 0 (between the bands), 20 gives 2 and 3 gives 4, while
      // unreadable gives 0 with percent 255. Charging adds 8, so 20 while charging gives 10.
      if (capacity > 66)
        flag = 1;
      else if (capacity >= 0 && capacity < 5)
        flag = 4;
      else if (capacity >= 0 && capacity < 33)
        flag = 2;
      if (state == "Charging")
        flag |= 8;
      result.BatteryFlag = flag;
      result.BatteryLifePercent = capacity < 0 ? 255 : static_cast<std::uint8_t>(capacity);
      // A discharging battery means off line only while no mains supply has been seen; a mains
      // supply found later still settles it below.
      if (!mains_seen && state == "Discharging")
        result.ACLineStatus = 0;
    }
  }
  // No system battery, including a missing power_supply folder, is treated as a desktop on mains.
  if (!battery_seen) {
    result.BatteryFlag = 128;
    result.ACLineStatus = 1;
  }
  // A seen mains supply overrides both earlier answers.
  if (mains_seen)
    result.ACLineStatus = mains_online ? 1 : 0;
  *status = result;
  return true;
}

bool GetVersionExW(OSVERSIONINFOEXW* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const WindowsVersion version = GetWindowsVersion();
  OSVERSIONINFOEXW result;
  result.dwMajorVersion = version.major;
  result.dwMinorVersion = version.minor;
  result.dwBuildNumber = version.build;
  result.dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
  // The builds that Windows' service packs of its NT 6 releases carry.
  struct ServicePack {
    WindowsVersion version;
    std::uint16_t pack;
  };
  static constexpr ServicePack kPacks[] = {{{6, 0, 6001}, 1}, {{6, 0, 6002}, 2}, {{6, 1, 7601}, 1}};
  // Only an exact major, minor and build match gets a service pack; any other build leaves pack 0
  // and an empty CSD text.
  for (const ServicePack& known : kPacks) {
    if (known.version.major == version.major && known.version.minor == version.minor &&
        known.version.build == version.build) {
      result.wServicePackMajor = known.pack;
      result.szCSDVersion = L"Service Pack " + std::to_wstring(known.pack);
    }
  }
  result.wSuiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS, as on every desktop
  result.wProductType = 1;     // VER_NT_WORKSTATION
  *info = result;
  return true;
}

DWORD GetUserDefaultLCID() {
  struct Locale {
    const char* name;
    DWORD id;
  };
  static constexpr Locale kLocales[] = {
      {"ar-SA", 1025}, {"zh-TW", 1028}, {"cs-CZ", 1029}, {"da-DK", 1030}, {"de-DE", 1031},
      {"el-GR", 1032}, {"en-US", 1033}, {"fi-FI", 1035}, {"fr-FR", 1036}, {"he-IL", 1037},
      {"hu-HU", 1038}, {"it-IT", 1040}, {"ja-JP", 1041}, {"ko-KR", 1042}, {"nl-NL", 1043},
      {"nb-NO", 1044}, {"pl-PL", 1045}, {"pt-BR", 1046}, {"ru-RU", 1049}, {"sv-SE", 1053},
      {"tr-TR", 1055}, {"zh-CN", 2052}, {"de-CH", 2055}, {"en-GB", 2057}, {"es-MX", 2058},
      {"fr-BE", 2060}, {"nl-BE", 2067}, {"pt-PT", 2070}, {"de-AT", 3079}, {"en-AU", 3081},
      {"es-ES", 3082}, {"fr-CA", 3084}, {"en-CA", 4105}, {"fr-CH", 4108}};
  const std::string name = GetUserLocaleName();
  for (const Locale& locale : kLocales) {
    // The comparison ignores ASCII case, so "en-us" also gives 1033.
    if (AsciiEqualNoCase(name, locale.name))
      return locale.id;
  }
  return 0x1000;  // LOCALE_CUSTOM_UNSPECIFIED
}

int GetSystemMetrics(int index) {
  int width = 1024, height = 768, monitors = 1;
  if (const char* screen = std::getenv("QUILLBEACON_SCREEN")) {
    int w = 0, h = 0, n = 1;
    char end = 0;
    // %c catches anything after the numbers: "1920x1080" reads 2, "1920x1080x2" reads 3 and gives
    // a 3840-wide virtual screen, and "1920x1080x2p" reads 4 and is refused.
    const int read = std::sscanf(screen, "%dx%dx%d%c", &w, &h, &n, &end);
    if ((read == 2 || read == 3) && w > 0 && h > 0 && n > 0 && n <= 16 && w <= 65536 &&
        h <= 65536) {
      width = w;
      height = h;
      monitors = n;
    }
  }
  switch (index) {
    case SM_CXSCREEN:
      return width;
    case SM_CYSCREEN:
      return height;
    case SM_CXVIRTUALSCREEN:
      // Monitors sit side by side, so the virtual width grows and the height does not; the largest
      // product, 65536 times 16, fits an int.
      return width * monitors;
    case SM_CYVIRTUALSCREEN:
      return height;
    case SM_CMONITORS:
      return monitors;
    case SM_MOUSEPRESENT:
    case SM_MOUSEWHEELPRESENT:
      return 1;
    case SM_CMOUSEBUTTONS:
      return 3;
    default:
      return 0;
  }
}

bool GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>& adapters) {
  const std::filesystem::path folder = GetSysClassFolder() / "net";
  std::error_code error;
  std::vector<std::pair<long, IP_ADAPTER_INFO>> found;
  // Unlike the power reader, a missing net folder leaves error set and fails below.
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path adapter = entries->path();
    long index = 0;
    long hardware = 0;
    // Entries without a readable numeric ifindex and type are skipped.
    if (std::sscanf(ReadLine(adapter / "ifindex").c_str(), "%ld", &index) != 1 ||
        std::sscanf(ReadLine(adapter / "type").c_str(), "%ld", &hardware) != 1)
      continue;
    if (hardware == 772)  // ARPHRD_LOOPBACK
      continue;
    IP_ADAPTER_INFO info;
    info.AdapterName = adapter.filename().string();
    std::error_code ignored;
    const bool wireless = std::filesystem::exists(adapter / "wireless", ignored) ||
                          std::filesystem::exists(adapter / "phy80211", ignored);
    const bool physical = std::filesystem::exists(adapter / "device", ignored);
    if (hardware == 1 && wireless)  // ARPHRD_ETHER
      info.Type = IF_TYPE_IEEE80211;
    else if (hardware == 1 && physical)
      info.Type = MIB_IF_TYPE_ETHERNET;
    const std::string address = ReadLine(adapter / "address");
    // Parses hex pairs three characters apart: "aa:bb:cc:dd:ee:ff" gives 6 bytes, and at most 8
    // are kept.
    for (std::size_t at = 0; at + 2 <= address.size() && info.AddressLength < 8; at += 3) {
      unsigned byte = 0;
      if (std::sscanf(address.c_str() + at, "%2x", &byte) != 1)
        break;
      info.Address[info.AddressLength++] = static_cast<std::uint8_t>(byte);
    }
    found.emplace_back(index, std::move(info));
  }
  if (error) {
    SetLastErrorFromErrno(error.value());
    return false;
  }
  // The sort is stable, so adapters sharing an index keep their directory order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The caller's vector is cleared only on success; on failure it keeps its old contents.
  adapters.clear();
  for (auto& [index, info] : found)
    adapters.push_back(std::move(info));
  return true;
}

}  // namespace Quillbeacon::Platform
