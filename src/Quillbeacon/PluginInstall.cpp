#include "Quillbeacon/PluginInstall.h"

#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibPlugin/Config.h"
#include "LibSystem/System.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon {
namespace {

using Platform::MSIHANDLE;
using Platform::PMSIHANDLE;
using Platform::UINT;

// Opens a view on a query without parameters and runs it.
UINT OpenQuery(MSIHANDLE database, const wchar_t* query, PMSIHANDLE& view) {
  UINT result = Platform::MsiDatabaseOpenViewW(database, query, view.put());
  if (result != Platform::ERROR_SUCCESS)
    return result;
  return Platform::MsiViewExecute(view.get(), 0);
}

std::wstring Field(MSIHANDLE record, UINT field) {
  std::wstring text;
  System::GetMsiProperty(record, field, text);
  return text;
}

std::wstring Property(MSIHANDLE database, const wchar_t* name) {
  std::wstring value;
  System::QueryMsiProperty(database, name, value);
  return value;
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
        QB_LOG(1) << L"Plug-in package skipped: " << entry->path().wstring() << L", e:" << failure;
        continue;
      }
      if (!plugin.Empty())
        plugins.Insert(plugin);
    }
    if (error)
      QB_LOG(1) << L"Plug-in packages folder unreadable: " << folder.wstring();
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
  std::wstring path = (*plugins)[found][L"path"].AsString();
  PMSIHANDLE database;
  if (Platform::MsiOpenDatabaseW(path.c_str(), Platform::MSIDBOPEN_READONLY, database.put()) !=
      Platform::ERROR_SUCCESS)
    return;
  ReadPluginIcon(database.get(), output);
}

std::filesystem::path PluginPackagesFolder(const Configuration& configuration) {
  return configuration.data_folder() / "installers";
}

void ReadPluginPackage(const std::filesystem::path& path, json::Object& plugin) {
  PMSIHANDLE database;
  if (Platform::MsiOpenDatabaseW(path.wstring().c_str(), Platform::MSIDBOPEN_READONLY,
                                 database.put()) != Platform::ERROR_SUCCESS)
    return;
  const std::wstring name = Property(database.get(), L"PLUGIN_NAME");
  if (name.empty() || !IsPluginHostInstalled(database.get()))
    return;
  const std::wstring display_name = Property(database.get(), L"PLUGIN_DISPLAY_NAME");
  const std::wstring info_text = Property(database.get(), L"PLUGIN_INFO_TEXT");
  const std::wstring process = Property(database.get(), L"PLUGIN_PROCESS");
  const std::wstring elevated = Property(database.get(), L"PLUGIN_ELEVATED");
  const std::uint32_t version = ParsePluginVersion(Property(database.get(), L"ProductVersion"));
  const std::wstring upgrade_code = Property(database.get(), L"UpgradeCode");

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
  filled[L"display_name"] = display_name;
  filled[L"info_text"] = info_text;
  filled[L"version"] = version;
  filled[L"installed"] = installed;
  filled[L"upgrade_code"] = upgrade_code;
  filled[L"installed_code"] = installed_code;
  filled[L"plugin_process"] = process;
  filled[L"plugin_elevated"] = elevated;
  filled[L"path"] = path.wstring();
  plugin = std::move(filled);
}

bool IsPluginHostInstalled(MSIHANDLE database) {
  // Registry signatures: the first row of a signature decides.
  std::map<std::wstring, bool> signatures;
  {
    PMSIHANDLE view;
    if (OpenQuery(database, L"SELECT `Signature_`, `Root`, `Key`, `Name`, `Type` FROM RegLocator",
                  view) != Platform::ERROR_SUCCESS)
      return false;
    for (;;) {
      PMSIHANDLE record;
      if (Platform::MsiViewFetch(view.get(), record.put()) != Platform::ERROR_SUCCESS)
        break;
      const std::wstring signature = Field(record.get(), 1);
      if (signatures.count(signature))
        continue;
      signatures[signature] = FindRegistrySignature(Platform::MsiRecordGetInteger(record.get(), 2),
                                                    Field(record.get(), 3), Field(record.get(), 4),
                                                    Platform::MsiRecordGetInteger(record.get(), 5));
    }
  }
  // Properties set by the search: the first row of a property decides.
  std::map<std::wstring, bool> properties;
  {
    PMSIHANDLE view;
    if (OpenQuery(database, L"SELECT `Property`, `Signature_` FROM AppSearch", view) !=
        Platform::ERROR_SUCCESS)
      return false;
    for (;;) {
      PMSIHANDLE record;
      if (Platform::MsiViewFetch(view.get(), record.put()) != Platform::ERROR_SUCCESS)
        break;
      auto signature = signatures.find(Field(record.get(), 2));
      if (signature != signatures.end())
        properties.emplace(Field(record.get(), 1), signature->second);
    }
  }
  // Every condition but the version tests must name a found property.
  PMSIHANDLE view;
  if (OpenQuery(database, L"SELECT `Condition` FROM LaunchCondition", view) !=
      Platform::ERROR_SUCCESS)
    return false;
  for (;;) {
    PMSIHANDLE record;
    if (Platform::MsiViewFetch(view.get(), record.put()) != Platform::ERROR_SUCCESS)
      break;
    const std::wstring condition = Field(record.get(), 1);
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

UINT ReadPluginIcon(MSIHANDLE database, std::ostream& output) {
  PMSIHANDLE view;
  UINT result = OpenQuery(database, L"SELECT `Name`, `Data` FROM _Streams", view);
  if (result != Platform::ERROR_SUCCESS)
    return result;
  for (;;) {
    PMSIHANDLE record;
    if (Platform::MsiViewFetch(view.get(), record.put()) != Platform::ERROR_SUCCESS)
      break;
    if (Platform::AsciiLowered(Field(record.get(), 1)) == L"binary.plugin_icon.png")
      result = ReadMsiStream(record.get(), 2, output);
  }
  return result;
}

UINT ReadMsiStream(MSIHANDLE record, UINT field, std::ostream& output, std::size_t limit) {
  std::string bytes;
  char buffer[256];
  Platform::DWORD size = sizeof buffer;
  UINT result;
  // The request keeps the size of the last chunk, as the reader answers it.
  while ((result = Platform::MsiRecordReadStream(record, field, buffer, &size)) ==
             Platform::ERROR_SUCCESS &&
         size > 0) {
    if (bytes.size() + size > limit)
      return Platform::ERROR_INVALID_DATA;
    bytes.append(buffer, size);
  }
  output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return result;
}

}  // namespace Quillbeacon
