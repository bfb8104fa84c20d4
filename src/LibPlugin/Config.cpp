/*
 * Answers where the program lives and keeps its data, which web service address to use, and the
 * per-user settings kept in the registry. A Configuration works out each path or URL on first
 * request and keeps it in its CachedValues, one lock per value; Config functions of the same name
 * forward to the single process-wide Configuration. The other Config functions work on each call,
 * mostly against the registry. The service address comes from the first three words of
 * "service.ini" in the program folder. Starting at log-on is kept in two places, the Run value and
 * a desktop autostart entry, which run_at_startup switches together.
 */
#include "LibPlugin/Config.h"

#include <algorithm>
#include <fstream>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Folders.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace Platform;

constexpr const wchar_t* kBuiltInHost = L"www.quillbeacon.com";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"Quillbeacon";
constexpr const char* kAutostartFile = "Quillbeacon.desktop";
constexpr const wchar_t* kOutlookMailClientKey = L"Software\\Clients\\Mail\\Microsoft Outlook";
constexpr const wchar_t* kOfficeKey = L"SOFTWARE\\Microsoft\\Office\\14.0";
constexpr const wchar_t* kOfficeOutlookKey = L"SOFTWARE\\Microsoft\\Office\\14.0\\Outlook";

// A value worked out once, on whichever thread asks first. A first attempt that raises leaves
// nothing kept, so the next call tries again. (std::call_once would do, but its retry after an
// exception hangs under ThreadSanitizer's pthread_once.)
template <typename T>
class CachedValue {
 public:
  // make runs under this value's own lock, so threads asking at once wait for one result instead
  // of computing it twice. A make must not ask for the same value, though it may ask for another
  // (http_service_url asks for service_url).
  template <typename Make>
  T Get(Make make) {
    std::lock_guard lock(mutex_);
    if (!value_)
      value_ = make();
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

fs::path LocalAppDataFolder() {
  return ToPath(Win32::SHGetFolderPathW(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE));
}

// What is in "service.ini" is 8-bit text: each byte is one character.
std::wstring FromBytes(const std::string& bytes) {
  // Example: byte 0xE9 becomes U+00E9, whatever encoding the bytes were written in.
  std::wstring text;
  for (const char c : bytes)
    text += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return text;
}

std::wstring QuotedProgramPath() {
  return L"\"" + Win32::GetModuleFileNameW() + L"\"";
}

// The program's path as one argument of a desktop entry's Exec line: quoted with `"`, ``` ` ```,
// `$` and `\` escaped, `%` doubled, and then written as a desktop-entry string (where `\` and
// line breaks are escaped again).
std::string DesktopExec(const std::string& path) {
  // Example: the path /o/a$b% becomes "/o/a\$b%%" after the first pass and "/o/a\\$b%%" after the
  // second, which doubles the backslash.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    if (c == '%')
      quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      default:
        value += c;
    }
  }
  return value;
}

fs::path AutostartEntry(bool create_folder) {
  // Writing creates the startup folder if needed; removing skips the existence check, so a missing
  // folder still yields a path.
  const int folder = CSIDL_STARTUP | (create_folder ? CSIDL_FLAG_CREATE : CSIDL_FLAG_DONT_VERIFY);
  return ToPath(Win32::SHGetFolderPathW(folder)) / kAutostartFile;
}

// Written beside the Run value so that the desktop starts the program at log-on.
void WriteAutostartEntry() {
  const fs::path entry = AutostartEntry(true);
  // The file is written beside the entry and then renamed over it, so the desktop never sees a
  // half-written file.
  const fs::path partial = entry.string() + ".new";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Quillbeacon\n"
         << "Exec=" << DesktopExec(ToUtf8(Win32::GetModuleFileNameW())) << "\n"
         << "Terminal=false\n";
    file.close();
    // The state is checked after close, so a failed open, write or flush all raise.
    if (!file)
      Raise(Exception(L"Couldn't write the autostart entry"));
  }
  std::error_code error;
  fs::rename(partial, entry, error);
  // The partial file is removed before raising, and any error from that removal is ignored.
  if (error) {
    fs::remove(partial, error);
    Raise(Exception(L"Couldn't write the autostart entry"));
  }
}

void RemoveAutostartEntry() {
  std::error_code error;
  // A missing entry is not an error: std::filesystem::remove just returns false.
  fs::remove(AutostartEntry(false), error);
  if (error)
    Raise(Exception(L"Couldn't remove the autostart entry"));
}

}  // namespace

struct Configuration::CachedValues {
  CachedValue<fs::path> program_folder;
  CachedValue<fs::path> data_folder;
  CachedValue<fs::path> cache_folder;
  CachedValue<std::wstring> http_service_url;
  CachedValue<std::wstring> service_url;
  CachedValue<std::wstring> update_url;
};

// An empty folder means the executable's own folder, which is found on first request.
Configuration::Configuration(fs::path program_folder)
    : program_folder_(std::move(program_folder)), cached_(std::make_unique<CachedValues>()) {}

Configuration::~Configuration() = default;

const Configuration& Configuration::Process() {
  // Built on first use; the initialisation of a function-local static is thread-safe.
  static const Configuration process;
  return process;
}

fs::path Configuration::program_folder() const {
  return cached_->program_folder.Get([this] {
    if (!program_folder_.empty())
      return program_folder_;
    return ToPath(Win32::GetModuleFileNameW()).parent_path();
  });
}

fs::path Configuration::data_folder() const {
  return cached_->data_folder.Get([] { return LocalAppDataFolder() / "Quillbeacon"; });
}

fs::path Configuration::cache_folder() const {
  return cached_->cache_folder.Get([] { return LocalAppDataFolder() / "Quillbeacon/cache"; });
}

fs::path Configuration::contact_importer_path() const {
  // A 64-bit Outlook can only be read by an importer of its own bitness.
  return program_folder() / (Config::outlook_bitness() == 64 ? "Namesifter64" : "Namesifter");
}

void Configuration::LoadServiceSettings(std::wstring& host, std::wstring& port, bool& ssl) const {
  host = kBuiltInHost;
  port.clear();
  ssl = true;
  std::ifstream file(program_folder() / "service.ini", std::ios::binary);
  if (!file)
    return;
  // The classic locale makes the word splitting independent of the global locale.
  file.imbue(std::locale::classic());
  std::string word;
  // Example: "test.local 8080 clear" gives host "test.local", port "8080" and clear text. A
  // missing file or missing words keep the built-in host, no port and ssl, and a third word other
  // than "clear" or "ssl" keeps ssl on.
  if (file >> word)
    host = FromBytes(word);
  if (file >> word)
    port = FromBytes(word);
  if (file >> word) {
    if (word == "clear")
      ssl = false;
    else if (word == "ssl")
      ssl = true;
  }
}

std::wstring Configuration::MakeHttpServiceUrl() const {
  std::wstring host, port;
  bool ssl = true;
  LoadServiceSettings(host, port, ssl);
  return port.empty() ? L"http://" + host : L"http://" + host + L":" + port;
}

std::wstring Configuration::MakeServiceUrl() const {
  std::wstring host, port;
  bool ssl = true;
  LoadServiceSettings(host, port, ssl);
  return ssl ? L"https://" + host : MakeHttpServiceUrl();
}

std::wstring Configuration::service_url() const {
  return cached_->service_url.Get([this] { return MakeServiceUrl(); });
}

std::wstring Configuration::http_service_url() const {
  // Cached separately but worked out from service_url, so it holds the same string.
  return cached_->http_service_url.Get([this] { return service_url(); });
}

std::wstring Configuration::update_url() const {
  return cached_->update_url.Get([this] { return http_service_url() + L"/update/updates.txt"; });
}

namespace Config {

fs::path program_folder() {
  return Configuration::Process().program_folder();
}

fs::path install_folder() {
  RegistryKey key;
  key.OpenKey(HKEY_CURRENT_USER, kProgramKey, KEY_READ);
  // Answers the folder holding the file named in ButtonPluginPath; a registry failure is not
  // caught here.
  return ToPath(key.GetStringValue(L"ButtonPluginPath")).parent_path();
}

fs::path data_folder() {
  return Configuration::Process().data_folder();
}

fs::path cache_folder() {
  return Configuration::Process().cache_folder();
}

fs::path contact_importer_path() {
  return Configuration::Process().contact_importer_path();
}

int outlook_bitness() {
  try {
    // Answers 0 when the mail client isn't registered or any read fails, and 32 without the
    // version 14 key. Otherwise it answers 32 only when the bitness value is "x86", and 64 for
    // anything else.
    if (!RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, kOutlookMailClientKey))
      return 0;
    // Probed without raising: most machines with Outlook have another Office than 14.
    if (!RegistryKey::KeyExists(HKEY_LOCAL_MACHINE, kOfficeKey))
      return 32;  // an Outlook older than Office 14, which is 32-bit only
    RegistryKey outlook;
    outlook.OpenKey(HKEY_LOCAL_MACHINE, kOfficeOutlookKey, KEY_READ);
    return outlook.GetStringValue(L"bitness") == L"x86" ? 32 : 64;
  } catch (...) {
    return 0;
  }
}

bool IsSupportedExtension(const std::wstring& extension) {
  static const std::vector<std::wstring> kExtensions = {
      L".bmp", L".gif", L".ico", L".jpeg", L".jpg", L".png", L".tif", L".tiff", L".wmf", L".lnk"};
  // ASCII lowering makes ".PNG" match; the leading dot is required, so "png" does not match.
  const std::wstring lower = Platform::AsciiLowered(extension);
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

std::wstring ui_archive_password() {
  return FromUtf8(QUILLBEACON_UI_ARCHIVE_PASSWORD);
}

void LoadServiceSettings(std::wstring& host, std::wstring& port, bool& ssl) {
  Configuration::Process().LoadServiceSettings(host, port, ssl);
}

std::wstring MakeHttpServiceUrl() {
  return Configuration::Process().MakeHttpServiceUrl();
}

std::wstring MakeServiceUrl() {
  return Configuration::Process().MakeServiceUrl();
}

std::wstring service_url() {
  return Configuration::Process().service_url();
}

std::wstring http_service_url() {
  return Configuration::Process().http_service_url();
}

std::wstring update_url() {
  return Configuration::Process().update_url();
}

bool LoadCredentials(std::wstring& email, std::wstring& cookie) {
  try {
    RegistryKey key;
    key.OpenKey(HKEY_CURRENT_USER, kProgramKey, KEY_READ);
    // Both values are read into locals first, so on any failure the caller's strings stay as they
    // were and false is returned.
    std::wstring stored_email = key.GetStringValue(L"Email");
    std::wstring stored_cookie = key.GetStringValue(L"Cookie");
    email = std::move(stored_email);
    cookie = std::move(stored_cookie);
    return true;
  } catch (const std::exception& exception) {
    QB_LOG(3) << L"Couldn't load credentials because: " << exception;
  } catch (...) {
    QB_LOG(3) << L"Couldn't load credentials.";
  }
  return false;
}

void SaveCredentials(const std::wstring& email, const std::wstring& cookie) {
  try {
    RegistryKey key;
    key.CreateKey(HKEY_CURRENT_USER, kProgramKey, KEY_READ | KEY_WRITE);
    // Failures are only logged; if the Cookie write fails, the new Email stays stored.
    key.SetStringValue(L"Email", email);
    key.SetStringValue(L"Cookie", cookie);
  } catch (const std::exception& exception) {
    QB_LOG(3) << L"Couldn't save credentials because: " << exception;
  } catch (...) {
    QB_LOG(3) << L"Couldn't save credentials.";
  }
}

std::pair<std::wstring, std::wstring> http_credentials() {
  std::pair<std::wstring, std::wstring> credentials{L"qb", L"mulvek"};
  try {
    RegistryKey key;
    key.OpenKey(HKEY_CURRENT_USER, kProgramKey, KEY_READ);
    // Each registry value overrides its default on its own; a missing value, or a missing key,
    // keeps the default.
    for (auto [name, value] : {std::pair{L"HttpAuthUser", &credentials.first},
                               std::pair{L"HttpAuthPassword", &credentials.second}}) {
      try {
        *value = key.GetStringValue(name);
      } catch (const std::exception&) {
        // Not set: the default stays.
      }
    }
  } catch (const std::exception&) {
    // No settings at all.
  }
  return credentials;
}

void EraseCredentials() {
  try {
    RegistryKey key;
    // Only the cookie is removed and the e-mail stays; the key is created if it was missing.
    key.CreateKey(HKEY_CURRENT_USER, kProgramKey, KEY_READ | KEY_WRITE);
    key.DeleteValue(L"Cookie");
  } catch (...) {
    QB_LOG(1) << L"Couldn't EraseCredentials.";
  }
}

bool IsRunAtStartup() {
  try {
    RegistryKey key;
    key.OpenKey(HKEY_CURRENT_USER, kRunKey, KEY_READ);
    // Answers true only when the Run value names this executable exactly as quoted, ignoring ASCII
    // case; any failure reads as off.
    return Platform::AsciiEqualNoCase(key.GetStringValue(kRunValue), QuotedProgramPath());
  } catch (...) {
    return false;
  }
}

void run_at_startup(bool on) {
  try {
    RegistryKey key;
    key.CreateKey(HKEY_CURRENT_USER, kRunKey, KEY_READ | KEY_WRITE);
    if (on) {
      // The Run value is set before the entry is written; if writing the entry fails, the Run
      // value stays set and the failure is only logged.
      key.SetStringValue(kRunValue, QuotedProgramPath());
      WriteAutostartEntry();
    } else {
      // The entry goes first: it must not outlive the switch when the Run value is already gone.
      RemoveAutostartEntry();
      key.DeleteValue(kRunValue);
    }
  } catch (const std::exception& exception) {
    QB_LOG(3) << L"Couldn't set RunAtStartup because: " << exception;
  } catch (...) {
    QB_LOG(3) << L"Couldn't set RunAtStartup.";
  }
}

}  // namespace Config
}  // namespace Quillbeacon
