#include "Quillbeacon/PluginInstall.h"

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
#include "LibSystem/System.h"
#include "LibWin32/RegistryKey.h"

namespace Quillbeacon {
namespace {

// A property of the package; "" when the package does not define it.
std::wstring Property(const System::InstallerPackage& package, const wchar_t* name) {
  const auto found = package.properties.find(name);
  return found != package.properties.end() ? found->second : std::wstring();
}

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
    found.GetStringValue(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A decimal field within [0, max]; anything else is refused.
std::uint32_t VersionField(const std::wstring& text, std::wstring_view field, std::uint32_t max) {
  std::uint32_t value = 0;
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

}  // namespace

PluginInstall::PluginInstall(Environment environment)
    : silent_install_idle_(false),
      toast_idle_(false),
      plugins_(std::make_shared<const json::Array>()),
      environment_(std::move(environment)) {
  silent_install_idle_.Set();
  toast_idle_.Set();
}

PluginInstall::~PluginInstall() = default;

std::shared_ptr<const json::Array> PluginInstall::Snapshot() const {
  std::lock_guard guard(snapshot_mutex_);
  return plugins_;
}

void PluginInstall::Publish(json::Array plugins) {
  auto published = std::make_shared<const json::Array>(std::move(plugins));
  std::lock_guard guard(snapshot_mutex_);
  plugins_.swap(published);
}

json::Array PluginInstall::GetPlugins(bool refresh) {
  if (!refresh) {
    std::shared_ptr<const json::Array> current = Snapshot();
    if (!current->Empty())
      return *current;
  }
  ScopedLock guard(lock_);
  json::Array plugins;
  const std::filesystem::path folder = PluginPackagesFolder(environment_.configuration());
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) {
    std::filesystem::directory_iterator entry(folder, error);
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
  return plugins.Size();
}

void PluginInstall::GetIcon(const std::wstring& name, std::ostream& output) {
  std::shared_ptr<const json::Array> plugins = Snapshot();
  std::size_t found = FindPlugin(*plugins, name);
  if (found == plugins->Size())
    return;
  System::PackageReading reading;
  reading.stream = kIconStream;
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
  wchar_t related[39] = {};
  if (Platform::MsiEnumRelatedProductsW(upgrade_code.c_str(), 0, 0, related) ==
      Platform::ERROR_SUCCESS) {
    installed_code.assign(related, 38);
    std::wstring installed_text;
    System::QueryProductInfo(installed_code, L"VersionString", installed_text);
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
  if (!package.registry_signatures || !package.property_searches || !package.launch_conditions)
    return false;
  // Registry signatures: the first row of a signature decides.
  std::map<std::wstring, bool> signatures;
  for (const System::RegistrySignature& row : *package.registry_signatures) {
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
      std::size_t end = condition.find(L" or ", start);
      auto found = properties.find(condition.substr(start, end - start));
      if (found != properties.end() && found->second)
        holds = true;
      if (end == std::wstring::npos)
        break;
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
  std::uint32_t minor = VersionField(text, rest.substr(0, second), 255);
  std::uint32_t build = 0;
  if (second != std::wstring_view::npos) {
    std::wstring_view tail = rest.substr(second + 1);
    build = VersionField(text, tail.substr(0, tail.find(L'.')), 65535);
  }
  return major << 24 | minor << 16 | build;
}

}  // namespace Quillbeacon
