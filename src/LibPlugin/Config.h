#pragma once
// Where things are and how the program is set up: its folders, the web service's addresses,
// the stored credentials, the start-at-log-on switch, the supported photo types and the contact
// importer to run.
//
// The folders and the service addresses are a Configuration's: worked out on first use (from
// any thread) and kept for the life of the object. The running program's is kept for the rest
// of the process, and the functions of Config answer from it. The install folder, the
// credentials and the start-at-log-on switch are read anew on every call.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace Quillbeacon {

// The program's key under HKEY_CURRENT_USER: the stored credentials and settings.
inline constexpr const wchar_t* kProgramKey = L"Software\\Quillbeacon";

// The folders and service addresses of the program in one program folder. The program runs on
// the process's; a test makes one for a folder of its own and hands it to what it tests.
class Configuration {
 public:
  // For the program in `program_folder`; empty: the folder that holds the running program.
  explicit Configuration(std::filesystem::path program_folder = {});
  ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // The running program's, kept for the process.
  static const Configuration& Process();

  // The program's folder (cached).
  std::filesystem::path program_folder() const;
  // The user's local application-data folder (created when missing) joined with "Quillbeacon",
  // which itself is not created here (cached).
  std::filesystem::path data_folder() const;
  // The same base folder joined with "Quillbeacon/cache" (cached).
  std::filesystem::path cache_folder() const;

  // The contact importer in the program folder: "Namesifter64" for a 64-bit Outlook, else
  // "Namesifter".
  std::filesystem::path contact_importer_path() const;

  // The service's host, port (may be empty) and whether TLS is used: the built-in host, no port
  // and TLS, unless "service.ini" in the program folder says otherwise. The file holds up to
  // three words separated by white space: host, port, and "ssl" or "clear" (exactly; anything
  // else keeps TLS on). A missing word keeps its default. "clear" is meant for a local test
  // service: every request then travels unencrypted.
  void LoadServiceSettings(std::wstring& host, std::wstring& port, bool& ssl) const;
  // "http://" + host, and ":" + port when there is a port.
  std::wstring MakeHttpServiceUrl() const;
  // "https://" + host with TLS (no port), else MakeHttpServiceUrl().
  std::wstring MakeServiceUrl() const;

  // The base of every web-service request: MakeServiceUrl() (cached).
  std::wstring service_url() const;
  // The base of the service's pages opened in the browser and of the signed-in browser
  // session. It follows the TLS setting too, since the browser session carries the user's
  // auto-login token: service_url() (cached).
  std::wstring http_service_url() const;
  // The update list: http_service_url() + "/update/updates.txt" (cached).
  std::wstring update_url() const;

 private:
  struct CachedValues;
  const std::filesystem::path program_folder_;  // empty: the running program's
  const std::unique_ptr<CachedValues> cached_;
};

}  // namespace Quillbeacon

namespace Quillbeacon::Config {

// The running program's configuration (Configuration::Process()) answers these.
std::filesystem::path program_folder();
std::filesystem::path data_folder();
std::filesystem::path cache_folder();
std::filesystem::path contact_importer_path();
void LoadServiceSettings(std::wstring& host, std::wstring& port, bool& ssl);
std::wstring MakeHttpServiceUrl();
std::wstring MakeServiceUrl();
std::wstring service_url();
std::wstring http_service_url();
std::wstring update_url();

// The folder the installer recorded: the parent of "ButtonPluginPath" under the current user's
// "Software\Quillbeacon". Raises the registry error when the key or value is missing.
std::filesystem::path install_folder();
// Outlook's bitness from the local machine's registry: 0 when no Outlook is registered as a
// mail client (or its Office 14 record is incomplete), 32 for an Outlook without Office 14 or
// with the "bitness" "x86", else 64. Never raises.
int outlook_bitness();

// Whether photos of this type are taken: the extension with its dot, in any letter case.
bool IsSupportedExtension(const std::wstring& extension);

// The password of the page archive, fixed when the program is built.
std::wstring ui_archive_password();

// The stored credentials ("Email" and "Cookie" under the current user's "Software\Quillbeacon"
// in the per-user registry store). Load replaces both outputs and answers true only when both
// values were read. None of them raises; failures are logged without the values.
bool LoadCredentials(std::wstring& email, std::wstring& cookie);
void SaveCredentials(const std::wstring& email, const std::wstring& cookie);
// Forgets the cookie only: the e-mail address stays for the next sign-in.
void EraseCredentials();

// The user name and password that the page windows answer every HTTP authentication challenge
// with: "HttpAuthUser" and "HttpAuthPassword" under the current user's "Software\Quillbeacon",
// each "qb" and "mulvek" when it is not set. Never raises.
std::pair<std::wstring, std::wstring> http_credentials();

// Whether the current user's Run entry "Quillbeacon" names this program (letter case aside).
// Never raises.
bool IsRunAtStartup();
// Sets or removes the Run entry, and with it the desktop's autostart entry
// "Quillbeacon.desktop" in the user's autostart folder. Never raises; failures are logged.
void run_at_startup(bool on);

}  // namespace Quillbeacon::Config
