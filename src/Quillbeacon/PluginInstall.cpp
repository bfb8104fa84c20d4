/*
 * Finds, installs, removes and watches plug-in installer packages kept in the data folder's
 * "installers" folder. Each package becomes a JSON object, and the list is published as an
 * immutable shared snapshot: snapshot_mutex_ guards only the pointer swap, lock_ serializes
 * rebuilding and replacing the list, and installer_mutex_ keeps two installer runs apart. Connect
 * supplies the dispatch; SilentInstall and ShowToast move to the UI thread, arm one-shot timers,
 * then hand their work to the worker, where silent_install_idle_ orders a toast check behind a
 * silent install. Disconnect invalidates the weak references and kills the timers, so queued work
 * does nothing afterwards.
 */
#include "Quillbeacon/PluginInstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibSystem/ClientDescription.h"
#include "LibThread/UiThread.h"
#include "LibWin32/Process.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Installer/Installer.h"

namespace Quillbeacon {
namespace {

// A property of the package; "" when the package does not define it.
std::wstring Property(const System::InstallerPackage& package, const wchar_t* name) {
  const auto found = package.properties.find(name);
  return found != package.properties.end() ? found->second : std::wstring();
}

// True only when the hive given by root 0, 1 or 2 has the key readable and the named value reads
// as a string; any other root, or any failure thrown while opening or reading, is false. Type 18
// alone reads the 64-bit view of the registry.
bool FindRegistrySignature(int root, const std::wstring& key, const std::wstring& name, int type) {
  Platform::HKEY hive;
  switch (root) {
    case 0:
      hive = Platform::HKEY_CLASSES_ROOT;
      break;
    case 1:
      hive = Platform::HKEY_CURRENT_USER;
      break;
    case 2:
      hive = Platform::HKEY_LOCAL_MACHINE;
      break;
    default:
      return false;
  }
  Platform::REGSAM access = Platform::KEY_READ;
  if (type == 18)
    access |= Platform::KEY_WOW64_64KEY;
  try {
    RegistryKey found;
    found.OpenKey(hive, key, access);
    // The value itself is discarded: reading it only proves that it exists.
    found.GetStringValue(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A decimal field within [0, max]; anything else is refused.
std::uint32_t VersionField(const std::wstring& text, std::wstring_view field, std::uint32_t max) {
  std::uint32_t value = 0;
  // An empty field, as in "1..2", is refused; five digits at most keep the sum within 32 bits
  // (99999 fits) before the range test.
  bool valid = !field.empty() && field.size() <= 5;
  for (wchar_t c : field) {
    if (c < L'0' || c > L'9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  if (!valid || value > max)
    Raise(Exception(L"Bad plug-in version '" + text + L"'"));
  return value;
}

constexpr const wchar_t* kPluginsKey = L"Software\\Quillbeacon\\Plugins\\";

std::uint32_t Number(const json::ConstElement& value) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(value.AsNumber()));
}

// The state the installer's exit code gives; an installer that could not be run is an error.
const wchar_t* ExitState(const Win32::ExitCode& exit_code) {
  // An empty exit code also comes from Uninstall when it never runs the installer, so that case
  // reports "error" as well.
  if (!exit_code)
    return L"error";
  const Platform::UINT code = Platform::MsiexecExitCode(*exit_code);
  if (code == Platform::ERROR_SUCCESS)
    return L"success";
  return code == Platform::ERROR_INSTALL_USEREXIT ? L"cancel" : L"error";
}

// The parent's id from /proc/<pid>/stat (after the command name, which may hold anything).
Platform::DWORD ParentOf(Platform::DWORD process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold ')', so the last one marks its end;
  // the state character and the parent's id follow. An unreadable or vanished process yields empty
  // text and parent 0.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos)
    return 0;
  char state = 0;
  unsigned long parent = 0;
  return std::sscanf(text.c_str() + end + 1, " %c %lu", &state, &parent) == 2
             ? static_cast<Platform::DWORD>(parent)
             : 0;
}

}  // namespace

// Walks the numeric entries of /proc, matches the executable's file name by ASCII case-insensitive
// comparison, then drops every match whose parent also matched, leaving only the topmost
// instances. Example: host 100 started host 101 of the same name; both are found and 101 is
// removed.
void FindProcessesByName(const std::wstring& name, std::set<Platform::DWORD>& processes) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string id = entry->path().filename().string();
    // Nine digits at most keep stoul and the cast to a 32-bit id in range.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 9)
      continue;
    // Only the user's own processes: another user's host is never restarted from here.
    struct stat owner {};
    // A process that ended between listing and stat fails here and is skipped.
    if (stat(entry->path().c_str(), &owner) != 0 || owner.st_uid != geteuid())
      continue;
    std::error_code link_error;
    const std::filesystem::path exe =
        std::filesystem::read_symlink(entry->path() / "exe", link_error);
    if (!link_error && Platform::AsciiEqualNoCase(FromPathLenient(exe.filename()), name))
      processes.insert(static_cast<Platform::DWORD>(std::stoul(id)));
  }
  // The children are gathered first and erased afterwards, because erasing from the set while
  // looping over it would break the loop's iterator.
  std::set<Platform::DWORD> children;
  for (Platform::DWORD process : processes) {
    if (processes.count(ParentOf(process)))
      children.insert(process);
  }
  for (Platform::DWORD child : children)
    processes.erase(child);
}

// The idle event starts set, so HasNewVersions never waits before any silent install was
// dispatched, and the snapshot starts as an empty array, so Snapshot never returns null.
PluginInstall::PluginInstall(Environment environment)
    : silent_install_idle_(true),
      plugins_(std::make_shared<const json::Array>()),
      environment_(std::move(environment)) {}

PluginInstall::~PluginInstall() {
  // Queued callbacks hold weak references; invalidating them here keeps them from reaching a
  // destroyed object.
  Disconnect();
}

void PluginInstall::Connect(Dispatch& dispatch, std::function<void()> show_plugin_updates_balloon) {
  show_balloon_ = std::move(show_plugin_updates_balloon);
  dispatch_ = &dispatch;
}

void PluginInstall::Disconnect() {
  // Waits for a silent install or toast check running on the worker; the rest now does nothing.
  weak_factory_.Invalidate();
  // The exchange lets only one caller kill the timers, and every later read of dispatch_ sees
  // null.
  if (Dispatch* dispatch = dispatch_.exchange(nullptr)) {
    dispatch->KillTimer(silent_install_timer_);
    dispatch->KillTimer(toast_timer_);
  }
  // A silent install that was dispatched but never ran is dropped: nobody waits for it.
  silent_install_idle_.Set();
}

std::filesystem::path PluginInstall::Installer() const {
  return environment_.configuration().program_folder() / "msiexec";
}

// Copies the current snapshot, puts the new object in place of the entry with the same path and
// publishes the copy; when no entry has that path, nothing changes. Holding lock_ keeps a
// concurrent GetPlugins rebuild from being overwritten by an older copy.
void PluginInstall::Replace(const json::Object& plugin) {
  // The list may have been rebuilt while the installer ran: the package is found again by path.
  std::lock_guard guard(lock_);
  json::Array plugins = *Snapshot();
  const std::wstring path = plugin[L"path"].AsString();
  for (std::size_t i = 0; i < plugins.Size(); ++i) {
    if (plugins[i][L"path"].AsString() == path) {
      plugins[i] = plugin;
      Publish(std::move(plugins));
      return;
    }
  }
}

// The installer is stopped at kInstallerTimeLimit; its exit code is still returned for ExitState
// to judge.
Win32::ExitCode PluginInstall::RunInstaller(const std::vector<std::wstring>& arguments) {
  bool timed_out = false;
  const Win32::ExitCode exit_code =
      Win32::CreateProcessWithin(FromPath(Installer()), arguments, kInstallerTimeLimit, &timed_out);
  if (timed_out)
    QB_LOG(1) << L"The installer did not end within "
              << std::chrono::duration_cast<std::chrono::seconds>(kInstallerTimeLimit).count()
              << L" seconds; stopped it.";
  return exit_code;
}

void PluginInstall::Install(const std::wstring& name, json::Object& result, bool silent) {
  // Held for the whole install, so a silent install and one the user asked for never run the
  // installer at once.
  std::lock_guard installing(installer_mutex_);
  const std::shared_ptr<const json::Array> plugins = Snapshot();
  const std::size_t index = FindPlugin(*plugins, name);
  // An unknown name leaves result untouched.
  if (index == plugins->Size())
    return;
  const json::ConstElement plugin = (*plugins)[index];
  const std::wstring path = plugin[L"path"].AsString();
  const std::uint32_t installed = Number(plugin[L"installed"]);
  // Example: a silent install of a plug-in never installed, with no "plugin_elevated" of "yes",
  // runs with /qn (no interface); an upgrade the user asked for, or an elevated package, runs with
  // /qr.
  const bool reduced_interface =
      (installed != 0 && !silent) || plugin[L"plugin_elevated"].AsString() == L"yes";
  const Win32::ExitCode exit_code =
      RunInstaller({L"/i", path, reduced_interface ? L"/qr" : L"/qn"});
  std::wstring state = ExitState(exit_code);
  if (state != L"success") {
    result[L"install_state"] = state;
    return;
  }
  json::Object updated;
  try {
    // Re-read after the install, so "installed" and "installed_code" describe the machine as it is
    // now.
    ReadPluginPackage(ToPath(path), updated);
  } catch (const std::exception& failure) {
    QB_LOG(1) << L"Installed plug-in package unreadable: " << path << L", e:" << failure;
  }
  // Empty means the package could not be read, or its host no longer counts as installed.
  if (updated.Empty()) {
    result[L"install_state"] = L"error";
    return;
  }
  Replace(updated);
  const std::wstring process = updated[L"plugin_process"].AsString();
  // Only a first install with a named host process looks for running hosts: "restart" when any
  // run, and "restartable" when the Restart Manager can restart all of them without a reboot.
  if (!process.empty() && installed == 0) {
    std::set<Platform::DWORD> hosts;
    FindProcessesByName(process, hosts);
    if (!hosts.empty()) {
      state = L"restart";
      try {
        RestartManager restart_manager;
        if (AllHostsRestartable(hosts, restart_manager))
          state = L"restartable";
      } catch (...) {
        // Without the Restart Manager the user restarts the host.
      }
    }
  }
  result[L"install_state"] = state;
  result[L"installed_code"] = updated[L"installed_code"].AsString();
  result[L"installed"] = updated[L"installed"].AsNumber();
}

// "restart" is the answer unless the host is proven absent or restarted; an unknown name or any
// failure keeps it.
void PluginInstall::RestartHost(const std::wstring& name, json::Object& result) {
  result[L"install_state"] = L"restart";
  try {
    const std::shared_ptr<const json::Array> plugins = Snapshot();
    const std::size_t index = FindPlugin(*plugins, name);
    if (index == plugins->Size())
      return;
    const std::wstring process = (*plugins)[index][L"plugin_process"].AsString();
    std::set<Platform::DWORD> hosts;
    if (!process.empty())
      FindProcessesByName(process, hosts);
    if (hosts.empty()) {
      result[L"install_state"] = L"success";
      return;
    }
    RestartManager restart_manager;
    if (AllHostsRestartable(hosts, restart_manager)) {
      // The hosts are shut down before they are restarted; the registered session must have passed
      // AllHostsRestartable first.
      restart_manager.Shutdown(0);
      restart_manager.Restart();
      result[L"install_state"] = L"success";
    }
  } catch (...) {
    // The host stays as it is; the user restarts it.
  }
}

void PluginInstall::Uninstall(const std::wstring& name, json::Object& result) {
  std::lock_guard installing(installer_mutex_);
  const std::shared_ptr<const json::Array> plugins = Snapshot();
  const std::size_t index = FindPlugin(*plugins, name);
  if (index == plugins->Size())
    return;
  // A mutable copy, so "installed" can be cleared and the entry replaced after a successful
  // removal.
  json::Object plugin = (*plugins)[index].AsObject();
  const std::wstring code = plugin[L"installed_code"].AsString();
  // Only a product code is an argument of removal.
  const Win32::ExitCode exit_code =
      Platform::IsProductCode(code) ? RunInstaller({L"/x", code, L"/qr"}) : Win32::ExitCode();
  const std::wstring state = ExitState(exit_code);
  result[L"install_state"] = state;
  if (state == L"success") {
    result[L"installed"] = 0;
    plugin[L"installed"] = 0;
    Replace(plugin);
  }
}

bool PluginInstall::AllHostsRestartable(const std::set<Platform::DWORD>& processes,
                                        RestartManager& restart_manager) {
  // An empty set is false before any Restart Manager session is started.
  if (processes.empty())
    return false;
  restart_manager.StartSession();
  for (Platform::DWORD process : processes)
    restart_manager.AddProcess(process);
  restart_manager.RegisterResources();
  restart_manager.GetList();
  // Any reboot reason, or any process that cannot be restarted, refuses the whole set.
  if (restart_manager.reboot_reasons() != Platform::RmRebootReasonNone)
    return false;
  for (Platform::UINT i = 0; i < restart_manager.process_count(); ++i) {
    if (!restart_manager.process_info(i).bRestartable)
      return false;
  }
  return true;
}

// Waits for a running silent install, so the answer sees what it installed; the worker running
// that install must call NewVersions instead, or it would wait for itself.
bool PluginInstall::HasNewVersions(int kind, bool mark) {
  silent_install_idle_.Sync();
  return NewVersions(kind, mark);
}

// Rebuilds the list, then compares each package's version with the installed one (kind 0), the
// "toast" mark (kind 1) or the "client" mark (kind 2); a missing mark reads as 0. Example: version
// 0x01020003 against toast 0x01020000 is new; with mark set this call still answers true, but the
// next one finds toast equal and answers false.
bool PluginInstall::NewVersions(int kind, bool mark) {
  GetPlugins(true);
  const std::shared_ptr<const json::Array> plugins = Snapshot();
  bool answer = false;
  for (std::size_t i = 0; i < plugins->Size(); ++i) {
    const json::ConstElement plugin = (*plugins)[i];
    const std::wstring name = plugin[L"name"].AsString();
    const std::uint32_t version = Number(plugin[L"version"]);
    const std::uint32_t installed = Number(plugin[L"installed"]);
    std::uint32_t toast = 0;
    std::uint32_t client = 0;
    // The registry takes the name literally: a backslash makes sub-keys and ".." names a key
    // of its own, so every mark stays under the plug-ins' key.
    if (kind == 1 || kind == 2) {
      try {
        RegistryKey key;
        // Creates the key when missing, so a first mark can be written.
        key.CreateKey(Platform::HKEY_CURRENT_USER, kPluginsKey + name,
                      Platform::KEY_READ | Platform::KEY_WRITE, 0);
        try {
          toast = key.GetDwordValue(L"toast");
        } catch (const std::exception&) {
        }
        try {
          client = key.GetDwordValue(L"client");
        } catch (const std::exception&) {
        }
        if (mark) {
          // Kind 2 writes both marks, so a later toast check finds those versions seen; kind 1
          // writes only the toast mark.
          key.SetDwordValue(L"toast", version);
          if (kind == 2)
            key.SetDwordValue(L"client", version);
        }
      } catch (const std::exception&) {
        // The values read so far count; the marks wait for the next time.
      }
    }
    const bool is_new = (kind == 0 && installed < version) || (kind == 1 && toast < version) ||
                        (kind == 2 && client < version);
    // The loop never stops early: every plug-in must get its mark.
    answer = answer || is_new;
  }
  return answer;
}

void PluginInstall::MarkVersionsSeen(bool from_toast) {
  HasNewVersions(from_toast ? 1 : 2, true);
}

void PluginInstall::ShowToast() {
  Dispatch* const dispatch = dispatch_;
  if (dispatch == nullptr)
    return;
  // The timers belong to the UI thread; a call from elsewhere is posted there, and dropped when
  // Disconnect has invalidated the weak reference.
  if (!IsUiThread()) {
    dispatch->Post(weak_factory_.GetWeakRef(), [](PluginInstall& self) { self.ShowToast(); });
    return;
  }
  QB_LOG(3) << L"Scheduling show toast in " << 30 << L" seconds.";
  // The timer's id is kept so Disconnect can kill it before it fires.
  toast_timer_ = dispatch->SetOneShotTimer(
      30000, weak_factory_.GetWeakRef(),
      [](PluginInstall& self, Platform::UINT_PTR) { self.DispatchShowToast(); });
}

void PluginInstall::SilentInstall() {
  Dispatch* const dispatch = dispatch_;
  if (dispatch == nullptr)
    return;
  if (!IsUiThread()) {
    dispatch->Post(weak_factory_.GetWeakRef(), [](PluginInstall& self) { self.SilentInstall(); });
    return;
  }
  QB_LOG(3) << L"Scheduling silent plugin install in " << 5 << L" seconds.";
  silent_install_timer_ = dispatch->SetOneShotTimer(
      5000, weak_factory_.GetWeakRef(),
      [](PluginInstall& self, Platform::UINT_PTR) { self.DispatchSilentInstall(); });
}

void PluginInstall::DispatchShowToast() {
  // The timer has fired; clearing its id keeps Disconnect from killing a spent timer.
  toast_timer_ = 0;
  QB_LOG(3) << L"dispatching show toast to the thread-pool.";
  Dispatch* const dispatch = dispatch_;
  if (dispatch == nullptr)
    return;
  dispatch->Schedule(50, weak_factory_.GetWeakRef(),
                     [](PluginInstall& self) { self.ToastCheck(); });
}

void PluginInstall::DispatchSilentInstall() {
  silent_install_timer_ = 0;
  Dispatch* const dispatch = dispatch_;
  if (dispatch == nullptr)
    return;
  // Reset before the work is scheduled, so HasNewVersions called meanwhile waits; if the work
  // never runs, Disconnect sets it again.
  silent_install_idle_.Reset();
  QB_LOG(3) << L"dispatching silent plugin install to the thread-pool.";
  dispatch->Schedule(50, weak_factory_.GetWeakRef(),
                     [](PluginInstall& self) { self.RunSilentInstall(); });
}

void PluginInstall::ToastCheck() {
  // The silent install runs on this same worker: waiting for it here would wait for ever, so
  // the check goes behind it in the queue instead.
  if (!silent_install_idle_.IsSet()) {
    Dispatch* const dispatch = dispatch_;
    if (dispatch == nullptr)
      return;
    dispatch->Schedule(50, weak_factory_.GetWeakRef(),
                       [](PluginInstall& self) { self.ToastCheck(); });
    return;
  }
  QB_LOG(2) << L"showing toast plugins.";
  try {
    // NewVersions, not HasNewVersions: the idle event is already set here, and marking kind 1
    // stops the same versions being toasted again.
    if (NewVersions(1, true)) {
      QB_LOG(2) << L"toasting";
      if (show_balloon_)
        show_balloon_();
    } else {
      QB_LOG(2) << L"nothing to toast.";
    }
  } catch (const std::exception& failure) {
    QB_LOG(1) << L"Toast check failed, e:" << failure;
  }
}

void PluginInstall::RunSilentInstall() {
  QB_LOG(2) << L"silenty installing plugins.";
  try {
    // Only hosts named in kSilentHosts whose installed version is older than the package's are
    // installed; each result is discarded.
    const json::Array plugins = GetPlugins(true);
    for (std::size_t i = 0; i < plugins.Size(); ++i) {
      const std::wstring name = plugins[i][L"name"].AsString();
      const bool known = std::find(std::begin(kSilentHosts), std::end(kSilentHosts), name) !=
                         std::end(kSilentHosts);
      if (known && Number(plugins[i][L"installed"]) < Number(plugins[i][L"version"])) {
        json::Object result;
        Install(name, result, true);
      }
    }
  } catch (const std::exception& failure) {
    QB_LOG(1) << L"Silent plug-in install ended, e:" << failure;
  }
  // Set after failures too, since the catch above ends them, so every waiter is released.
  silent_install_idle_.Set();
}

// Callers keep the array they got even after Publish swaps in a new one.
std::shared_ptr<const json::Array> PluginInstall::Snapshot() const {
  std::lock_guard guard(snapshot_mutex_);
  return plugins_;
}

void PluginInstall::Publish(json::Array plugins) {
  // The new array is built outside the lock; the old one ends up in published, which is destroyed
  // after the guard, so it is freed outside the lock.
  auto published = std::make_shared<const json::Array>(std::move(plugins));
  std::lock_guard guard(snapshot_mutex_);
  plugins_.swap(published);
}

json::Array PluginInstall::GetPlugins(bool refresh) {
  // Only a non-empty snapshot is reused: an empty one, including that of an empty folder, is
  // rebuilt on every call.
  if (!refresh) {
    std::shared_ptr<const json::Array> current = Snapshot();
    if (!current->Empty())
      return *current;
  }
  std::lock_guard guard(lock_);
  json::Array plugins;
  const std::filesystem::path folder = PluginPackagesFolder(environment_.configuration());
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) {
    std::filesystem::directory_iterator entry(folder, error);
    // An iteration error ends the scan; the packages read so far are still published.
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      std::error_code kind_error;
      if (!entry->is_regular_file(kind_error))
        continue;
      json::Object plugin;
      try {
        ReadPluginPackage(entry->path(), plugin);
      } catch (const std::exception& failure) {
        QB_LOG(1) << L"Plug-in package skipped: " << FromPathLenient(entry->path()) << L", e:"
                  << failure;
        continue;
      }
      // An empty object is a file that is not a plug-in package or whose host is not installed.
      if (!plugin.Empty())
        plugins.Insert(plugin);
    }
    if (error)
      QB_LOG(1) << L"Plug-in packages folder unreadable: " << FromPathLenient(folder);
  }
  Publish(plugins);
  return plugins;
}

std::size_t PluginInstall::FindPlugin(const json::Array& plugins, const std::wstring& name) {
  for (std::size_t i = 0; i < plugins.Size(); ++i) {
    if (plugins[i][L"name"].AsString() == name)
      return i;
  }
  // The list's size means not found; every caller tests for it.
  return plugins.Size();
}

void PluginInstall::GetIcon(const std::wstring& name, std::ostream& output) {
  std::shared_ptr<const json::Array> plugins = Snapshot();
  std::size_t found = FindPlugin(*plugins, name);
  if (found == plugins->Size())
    return;
  System::PackageReading reading;
  reading.stream = kIconStream;
  // Only the icon stream is read, up to kMaxIconBytes; nothing is written for an unknown name or
  // an unreadable package.
  reading.stream_limit = kMaxIconBytes;
  try {
    const auto package =
        System::ReadInstallerPackage(ToPath((*plugins)[found][L"path"].AsString()), reading);
    if (package)
      output.write(package->stream.data(), static_cast<std::streamsize>(package->stream.size()));
  } catch (const Exception&) {
    // Logged where it was raised; the route answers without an icon.
  }
}

std::filesystem::path PluginPackagesFolder(const Configuration& configuration) {
  return configuration.data_folder() / "installers";
}

void ReadPluginPackage(const std::filesystem::path& path, json::Object& plugin) {
  const std::optional<System::InstallerPackage> package = System::ReadInstallerPackage(path);
  if (!package)
    return;
  const std::wstring name = Property(*package, L"PLUGIN_NAME");
  if (name.empty() || !IsPluginHostInstalled(*package))
    return;
  const std::wstring upgrade_code = Property(*package, L"UpgradeCode");
  std::wstring installed_code;
  std::uint32_t installed = 0;
  // Room for a 38-character product code and its terminator; index 0 takes the first related
  // product installed.
  wchar_t related[39] = {};
  if (Platform::MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, 0, related) ==
      Platform::ERROR_SUCCESS) {
    installed_code.assign(related, 38);
    std::wstring installed_text;
    System::QueryProductInfo(installed_code, L"VersionString", installed_text);
    // The installed version comes from the installed product's VersionString, packed the same way
    // as the package's.
    installed = ParsePluginVersion(installed_text);
  }

  json::Object filled;
  filled[L"name"] = name;
  filled[L"display_name"] = Property(*package, L"PLUGIN_DISPLAY_NAME");
  filled[L"info_text"] = Property(*package, L"PLUGIN_INFO_TEXT");
  filled[L"version"] = ParsePluginVersion(Property(*package, L"ProductVersion"));
  filled[L"installed"] = installed;
  filled[L"upgrade_code"] = upgrade_code;
  filled[L"installed_code"] = installed_code;
  filled[L"plugin_process"] = Property(*package, L"PLUGIN_PROCESS");
  filled[L"plugin_elevated"] = Property(*package, L"PLUGIN_ELEVATED");
  filled[L"path"] = FromPath(path);
  plugin = std::move(filled);
}

bool IsPluginHostInstalled(const System::InstallerPackage& package) {
  // A package lacking any of the three tables never counts as having its host installed.
  if (!package.registry_signatures || !package.property_searches || !package.launch_conditions)
    return false;
  // Registry signatures: the first row of a signature decides.
  std::map<std::wstring, bool> signatures;
  for (const System::RegistrySignature& row : *package.registry_signatures) {
    // A repeated signature keeps the result of its first row.
    if (!signatures.count(row.signature))
      signatures[row.signature] = FindRegistrySignature(row.root, row.key, row.name, row.type);
  }
  // Properties set by the search: the first row of a property decides.
  std::map<std::wstring, bool> properties;
  for (const System::PropertySearch& row : *package.property_searches) {
    auto signature = signatures.find(row.signature);
    if (signature != signatures.end())
      properties.emplace(row.property, signature->second);
  }
  // Every condition but the version tests must name a found property.
  for (const std::wstring& condition : *package.launch_conditions) {
    if (condition.find(L"Version") != std::wstring::npos)
      continue;
    bool holds = false;
    std::size_t start = 0;
    for (;;) {
      // A condition is split on " or " and holds when any operand is a property found true.
      // Example: "A or B" with A false and B true holds; "A and B" is looked up as one name and
      // fails.
      std::size_t end = condition.find(L" or ", start);
      auto found = properties.find(condition.substr(start, end - start));
      if (found != properties.end() && found->second)
        holds = true;
      if (end == std::wstring::npos)
        break;
      // Four is the length of " or ".
      start = end + 4;
    }
    if (!holds)
      return false;
  }
  return true;
}

std::uint32_t ParsePluginVersion(const std::wstring& text) {
  std::size_t first = text.find(L'.');
  if (first == std::wstring::npos)
    return 0;
  std::wstring_view all(text);
  std::uint32_t major = VersionField(text, all.substr(0, first), 255);
  std::wstring_view rest = all.substr(first + 1);
  std::size_t second = rest.find(L'.');
  // Without a second dot the rest is the minor field, so "1.5" gives minor 5 and build 0.
  std::uint32_t minor = VersionField(text, rest.substr(0, second), 255);
  std::uint32_t build = 0;
  if (second != std::wstring_view::npos) {
    std::wstring_view tail = rest.substr(second + 1);
    build = VersionField(text, tail.substr(0, tail.find(L'.')), 65535);
  }
  // The limits 255, 255 and 65535 keep the three fields from overlapping, so the packed values
  // compare in version order.
  return major << 24 | minor << 16 | build;
}

}  // namespace Quillbeacon
