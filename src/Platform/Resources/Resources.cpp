#include "Platform/Resources/Resources.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {

struct ResourceEntry {
  const ResourceModule* module = nullptr;
  std::filesystem::path file;
  bool loaded = false;
  std::vector<char> data;
};

struct ResourceModule {
  std::mutex lock;  // guards the lazy reads of the entries' data
  // type key -> id key -> entry; keys from Key() below.
  std::map<std::wstring, std::map<std::wstring, std::unique_ptr<ResourceEntry>>> resources;
  std::map<UINT, std::wstring> strings;
};

namespace {

constexpr const char* kStringTable = "strings.json";

struct Registry {
  std::mutex lock;
  std::set<HRESMODULE> modules;
  HRESMODULE instance = nullptr;
};

Registry& GetRegistry() {
  static auto* registry = new Registry;  // never destroyed: modules may be freed during exit
  return *registry;
}

bool IsLoaded(HRESMODULE module) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.lock);
  return module != nullptr && registry.modules.count(module) != 0;
}

// A decimal number of a 16-bit id, as the folder writes numeric types and ids.
bool ParseNumber(std::wstring_view text, UINT& number) {
  if (text.empty() || text.size() > 5)
    return false;
  UINT value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9')
      return false;
    value = value * 10 + static_cast<UINT>(c - L'0');
  }
  if (value > 0xFFFF)
    return false;
  number = value;
  return true;
}

// Numbers and names get different prefixes, so the id 23 and the name "23" stay apart when
// they are given as such; the folder's own names are read back as numbers when they are.
std::wstring Key(const ResourceId& id) {
  return id.is_number() ? L"#" + std::to_wstring(id.number()) : L"$" + AsciiLowered(id.name());
}

std::wstring KeyFromFolderName(const std::wstring& text) {
  UINT number = 0;
  return ParseNumber(text, number) ? Key(ResourceId(number)) : Key(ResourceId(text));
}

bool IsAcceptableName(const ResourceId& id) {
  if (id.is_number())
    return true;
  const std::wstring& name = id.name();
  if (name.empty() || name == L"." || name == L"..")
    return false;
  return name.find_first_of(std::wstring_view(L"/\\\0", 3)) == std::wstring::npos;
}

bool ReadStringTable(const std::filesystem::path& file, std::map<UINT, std::wstring>& strings) {
  try {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
      return false;
    const nlohmann::json table = nlohmann::json::parse(stream);
    if (!table.is_object())
      return false;
    for (const auto& [key, value] : table.items()) {
      UINT id = 0;
      // The parser has checked the UTF-8 already.
      if (!ParseNumber(FromUtf8Lenient(key), id) || !value.is_string())
        return false;
      strings[id] = FromUtf8Lenient(value.get<std::string>());
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadFolder(const std::filesystem::path& folder, ResourceModule& module) {
  std::error_code error;
  for (const auto& type_folder : std::filesystem::directory_iterator(folder, error)) {
    const std::filesystem::path& path = type_folder.path();
    const std::string file_name = path.filename().string();
    if (file_name.empty() || file_name.front() == '.')
      continue;
    if (file_name == kStringTable && type_folder.is_regular_file()) {
      if (!ReadStringTable(path, module.strings))
        return false;
      continue;
    }
    if (!type_folder.is_directory())
      continue;
    auto& of_type = module.resources[KeyFromFolderName(FromUtf8Lenient(file_name))];
    for (const auto& file : std::filesystem::directory_iterator(path, error)) {
      const std::string name = file.path().filename().string();
      if (name.empty() || name.front() == '.' || !file.is_regular_file())
        continue;
      const std::wstring key = KeyFromFolderName(FromUtf8Lenient(file.path().stem().string()));
      auto entry = std::make_unique<ResourceEntry>();
      entry->module = &module;
      entry->file = file.path();
      // Two files for one resource ("connect.htm" and "connect.html") would make the answer
      // depend on the order of the folder.
      if (!of_type.emplace(key, std::move(entry)).second)
        return false;
    }
    if (error)
      return false;
  }
  return !error;
}

// Reads the entry's file on first use. Caller holds the module's lock.
bool EnsureLoaded(ResourceEntry& entry) {
  if (entry.loaded)
    return true;
  std::ifstream stream(entry.file, std::ios::binary);
  if (!stream) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  std::vector<char> data((std::istreambuf_iterator<char>(stream)),
                         std::istreambuf_iterator<char>());
  if (stream.bad() || data.size() > 0xFFFFFFFFu) {
    SetLastError(ERROR_READ_FAULT);
    return false;
  }
  entry.data = std::move(data);
  entry.loaded = true;
  return true;
}

ResourceEntry* Entry(HRESMODULE module, HRSRC resource) {
  if (!IsLoaded(module) || resource == nullptr || resource->module != module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<ResourceEntry*>(resource);
}

}  // namespace

std::filesystem::path GetResourceModuleFolder() {
  return std::filesystem::path(GetProcessImagePath()).parent_path() / "resources";
}

HRESMODULE LoadResourceModule(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto module = std::make_unique<ResourceModule>();
  if (!ReadFolder(folder, *module)) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.lock);
  HRESMODULE handle = module.release();
  registry.modules.insert(handle);
  return handle;
}

bool FreeResourceModule(HRESMODULE module) {
  Registry& registry = GetRegistry();
  {
    std::lock_guard lock(registry.lock);
    if (module == nullptr || registry.modules.erase(module) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    if (registry.instance == module)
      registry.instance = nullptr;
  }
  delete module;
  return true;
}

HRSRC FindResourceW(HRESMODULE module, const ResourceId& name, const ResourceId& type) {
  if (!IsLoaded(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!IsAcceptableName(name) || !IsAcceptableName(type)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const auto of_type = module->resources.find(Key(type));
  if (of_type == module->resources.end()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  const auto entry = of_type->second.find(Key(name));
  if (entry == of_type->second.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return entry->second.get();
}

HGLOBAL LoadResource(HRESMODULE module, HRSRC resource) {
  ResourceEntry* entry = Entry(module, resource);
  if (entry == nullptr)
    return nullptr;
  std::lock_guard lock(module->lock);
  if (!EnsureLoaded(*entry))
    return nullptr;
  // An empty resource still gets a non-null handle, as a loaded resource does on Windows.
  static const char empty = 0;
  return entry->data.empty() ? &empty : entry->data.data();
}

const void* LockResource(HGLOBAL data) {
  return data;
}

DWORD SizeofResource(HRESMODULE module, HRSRC resource) {
  ResourceEntry* entry = Entry(module, resource);
  if (entry == nullptr)
    return 0;
  std::lock_guard lock(module->lock);
  if (!EnsureLoaded(*entry))
    return 0;
  return static_cast<DWORD>(entry->data.size());
}

int LoadStringW(HRESMODULE module, UINT id, std::wstring& text) {
  if (!IsLoaded(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const auto entry = module->strings.find(id);
  // Windows keeps no empty strings in a string table: an empty text reads as a missing one.
  if (entry == module->strings.end() || entry->second.empty()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  text = entry->second;
  return static_cast<int>(text.size());
}

void SetResourceInstance(HRESMODULE module) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.lock);
  registry.instance = module;
}

HRESMODULE GetResourceInstance() {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.lock);
  return registry.instance;
}

ResourceLibrary::ResourceLibrary(const std::filesystem::path& folder)
    : handle(LoadResourceModule(folder)) {
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    QB_LOG(1) << L"Couldn't load the resource module '" << FromPath(folder) << L"'";
    Raise(WindowsError(error, L"LoadLibrary"));
  }
}

ResourceLibrary::~ResourceLibrary() {
  FreeResourceModule(handle);
}

}  // namespace Quillbeacon::Platform
