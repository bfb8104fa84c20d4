#pragma once
// The plug-in packages that the product's installer leaves in the data folder's "installers"
// folder: one JSON object per package that names a plug-in whose host program is present,
// with its texts, the package's version, the installed copy's version and the package path.
// The pages list them and show each package's icon.
//
// The plug-ins are installed and removed with the installer program "msiexec" of the program
// folder; a host program that runs when its plug-in is first installed is restarted through
// the Restart Manager on request. The registry keeps per plug-in the newest versions the user
// was told about ("toast") and the pages showed ("client"), so that only newer packages count
// as new.
//
// The list is published as an immutable snapshot: a reader copies the snapshot it finds, a
// rebuild makes the new list aside (under the lock) and swaps it in whole, so no reader ever
// sees a list being built and no failed package leaves it partial.
//
// The timers, their posts to the UI thread and their tasks on the worker hold the object only
// by its weak reference: the destructor waits for a silent install or toast check running on
// the worker, and whatever is still queued, posted or armed then does nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "LibSystem/InstallerPackage.h"
#include "LibThread/Event.h"
#include "LibThread/WeakRef.h"
#include "LibWin32/Process.h"
#include "LibWin32/RestartManager.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/PageInterface/PageHost.h"

namespace Quillbeacon {

class PluginInstall : public PluginPackages {
 public:
  // The packages are those of the environment's data folder.
  explicit PluginInstall(Environment environment);
  // Waits for a silent install or toast check running, then kills the timers.
  ~PluginInstall() override;
  PluginInstall(const PluginInstall&) = delete;
  PluginInstall& operator=(const PluginInstall&) = delete;

  // A copy of the list, rebuilt first when `refresh` is set or the list is empty. A package
  // that cannot be read is left out with a log line; the others are listed.
  json::Array GetPlugins(bool refresh) override;

  // The position of the first plug-in named exactly `name`, or the list's size.
  static std::size_t FindPlugin(const json::Array& plugins, const std::wstring& name);

  // The program's side of the timers: the dispatcher, and the balloon that tells of new
  // plug-ins. Called on the UI thread (IsUiThread()); before it ShowToast and
  // SilentInstall do nothing.
  void Connect(Dispatch& dispatch, std::function<void()> show_plugin_updates_balloon);
  // Lets go of the dispatcher before it goes (UI thread): the timers are killed, work posted or
  // scheduled does nothing, and ShowToast and SilentInstall do nothing from then on. A silent
  // install dispatched but not run is dropped, so HasNewVersions no longer waits for it. Page
  // requests may keep this object after the dispatcher is gone.
  void Disconnect();

  // The operations of the pages. Each fills the result's "install_state" ("success",
  // "restart", "restartable", "cancel" or "error"); an unknown name leaves the result as it
  // was (RestartHost answers "restart"). A successful install adds "installed_code" and
  // "installed", an uninstall "installed" 0. One installer runs at a time; the list's lock is
  // not held while it runs, so rebuilding the list and marking versions never wait for it. An
  // installer that cannot be started, or that is still running after kInstallerTimeLimit (it
  // is then killed), is an "error".
  static constexpr std::chrono::minutes kInstallerTimeLimit{10};
  void Install(const std::wstring& name, json::Object& result, bool silent) override;
  void RestartHost(const std::wstring& name, json::Object& result) override;
  void Uninstall(const std::wstring& name, json::Object& result) override;

  // Whether a package is newer than the installed copy (kind 0), the newest version the balloon
  // or pages told of (1) or the newest the pages showed (2); with `mark`, kinds 1 and 2 raise
  // those marks to the package versions (kind 2 both). Waits until no silent install is
  // pending; reads the list anew.
  bool HasNewVersions(int kind, bool mark) override;
  // Marks the versions as told of and, unless `from_toast`, as shown.
  void MarkVersionsSeen(bool from_toast);
  // Check for new versions 30 s from now (and show the balloon when there are); install the
  // packages of the known hosts silently 5 s from now. On the UI thread, else posted to it.
  void ShowToast();
  void SilentInstall();

  // Whether the Restart Manager can shut down and restart all these processes (false for none).
  static bool AllHostsRestartable(const std::set<Platform::DWORD>& processes,
                                  RestartManager& restart_manager);

  // Writes the PNG icon of the named plug-in's package; nothing when the name is not listed,
  // the package cannot be read or has no icon, or the icon is larger than kMaxIconBytes.
  void GetIcon(const std::wstring& name, std::ostream& output) override;

 protected:
  // The list as last published.
  std::shared_ptr<const json::Array> Snapshot() const;
  void Publish(json::Array plugins);

  // Guards rebuilding the list (held while the packages are read) and replacing an entry in
  // it; never held while the installer runs.
  std::mutex lock_;
  // Held while the installer runs: one install or removal at a time.
  std::mutex installer_mutex_;
  Event silent_install_idle_;
  Platform::UINT_PTR silent_install_timer_ = 0;
  Platform::UINT_PTR toast_timer_ = 0;

 private:
  void DispatchShowToast();
  void DispatchSilentInstall();
  void ToastCheck();
  void RunSilentInstall();
  // HasNewVersions without its wait.
  bool NewVersions(int kind, bool mark);
  // The list with the entry of the same package path replaced; nothing when it is gone.
  void Replace(const json::Object& plugin);
  // The installer with the arguments, killed when it runs past kInstallerTimeLimit.
  Win32::ExitCode RunInstaller(const std::vector<std::wstring>& arguments);
  std::filesystem::path Installer() const;

  // Set and cleared on the UI thread; read by any thread that asks for the toast or the install.
  std::atomic<Dispatch*> dispatch_{nullptr};
  std::function<void()> show_balloon_;

  // Held only to take or swap the pointer, never while a list is built or copied.
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const json::Array> plugins_;
  const Environment environment_;
  WeakRefFactory<PluginInstall> weak_factory_{this};
};

// The host names whose plug-ins are installed without asking.
inline constexpr const wchar_t* kSilentHosts[] = {L"firefox", L"iexplore", L"picasa",
                                                  L"windowsphotoviewer"};

// The running processes of this user whose executable's file name is `name` (ASCII letters in
// any case); a process whose parent is among them is left out, so only each host's top
// processes remain.
void FindProcessesByName(const std::wstring& name, std::set<Platform::DWORD>& processes);

// The packages' folder: the data folder's "installers".
std::filesystem::path PluginPackagesFolder(const Configuration& configuration);

// Fills `plugin` from one package, or leaves it empty when the file is not a package, names no
// plug-in or its host program is missing. Raises Exception for a version that is not valid,
// for a path that is not UTF-8 and when the package reader fails on the file.
void ReadPluginPackage(const std::filesystem::path& path, json::Object& plugin);

// Whether the package's host program is present, from its RegLocator, AppSearch and
// LaunchCondition tables; false when any of them is missing.
bool IsPluginHostInstalled(const System::InstallerPackage& package);

// "major.minor.build" packed as major << 24 | minor << 16 | build. Fields after the third are
// ignored; a text without "." is 0; "major.minor" keeps its minor. Each field must be decimal
// digits within the installer's own ranges (major and minor up to 255, build up to 65535),
// else Exception is raised: a version that does not fit is refused, never wrapped into a
// smaller one.
std::uint32_t ParsePluginVersion(const std::wstring& text);

// The icon: the package's streams of this name, in any letter case (the installer writes those
// of its Binary table with a capital B). Icons are small; a bigger one is not served.
inline constexpr const wchar_t* kIconStream = L"binary.plugin_icon.png";
inline constexpr std::size_t kMaxIconBytes = 1024 * 1024;

}  // namespace Quillbeacon
