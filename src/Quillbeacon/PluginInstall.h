#pragma once
// The plug-in packages that the product's installer leaves in the data folder's "installers"
// folder: one JSON object per package that names a plug-in whose host program is present,
// with its texts, the package's version, the installed copy's version and the package path.
// The pages list them and show each package's icon.
//
// The list is published as an immutable snapshot: a reader copies the snapshot it finds, a
// rebuild makes the new list aside (under the lock) and swaps it in whole, so no reader ever
// sees a list being built and no failed package leaves it partial.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "LibCommon/JSON.h"
#include "LibSystem/InstallerPackage.h"
#include "LibThread/CriticalSection.h"
#include "LibThread/Event.h"
#include "Quillbeacon/Environment.h"

namespace Quillbeacon {

class PluginInstall {
 public:
  // The packages are those of the environment's data folder.
  explicit PluginInstall(Environment environment);
  virtual ~PluginInstall();
  PluginInstall(const PluginInstall&) = delete;
  PluginInstall& operator=(const PluginInstall&) = delete;

  // A copy of the list, rebuilt first when `refresh` is set or the list is empty. A package
  // that cannot be read is left out with a log line; the others are listed.
  json::Array GetPlugins(bool refresh);

  // The position of the first plug-in named exactly `name`, or the list's size.
  static std::size_t FindPlugin(const json::Array& plugins, const std::wstring& name);

  // Writes the PNG icon of the named plug-in's package; nothing when the name is not listed,
  // the package cannot be read or has no icon, or the icon is larger than kMaxIconBytes.
  void GetIcon(const std::wstring& name, std::ostream& output);

 protected:
  // The list as last published.
  std::shared_ptr<const json::Array> Snapshot() const;
  void Publish(json::Array plugins);

  // Guards rebuilding the list and, later, the installs and uninstalls that change it.
  CriticalSection lock_;
  Event silent_install_idle_;
  std::uint32_t silent_install_timer_ = 0;
  Event toast_idle_;
  std::uint32_t toast_timer_ = 0;

 private:
  // Held only to take or swap the pointer, never while a list is built or copied.
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const json::Array> plugins_;
  const Environment environment_;
};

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
