#pragma once
// The resource module ("resources.dll" on Windows): pages, strings, icons, menus and sounds that
// the program finds by type and id. Here it is a folder, "resources" beside the program, laid
// out as
//
//   resources/<type>/<id>[.<extension>]   one file per resource
//   resources/strings.json                the string table: {"5002": "text", ...}
//
// Icons are ".ico" files of type 14 (RT_GROUP_ICON), sounds ".wav" files of type "WAVE", and a
// menu (type 4, RT_MENU) is JSON: {"submenus": [{"text": ..., "items": [{"id": 3000, "text":
// ..., "disabled": true}, {"separator": true}, ...]}]}.
//
// A numeric type or id is written in decimal ("23" for RT_HTML, "1000"); a named one is its name
// ("js", "connect"). Names compare without regard to ASCII case, as Windows compares them. A
// resource's id is its file name up to the last point, so "js/jquery.min.js" is "jquery.min" of
// type "js". The folder is read once at load time; lookups never build paths from the names
// they are given, so no name can reach a file outside the folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

using UINT = std::uint32_t;

struct ResourceModule;
using HRESMODULE = ResourceModule*;
struct ResourceEntry;
using HRSRC = const ResourceEntry*;
using HGLOBAL = const void*;

// A resource type or id: a number (what MAKEINTRESOURCE makes) or a name.
class ResourceId {
 public:
  ResourceId(UINT number) : value_(number) {}  // NOLINT: numbers stand for ids as on Windows
  ResourceId(std::wstring_view name) : value_(std::wstring(name)) {}  // NOLINT
  ResourceId(const std::wstring& name) : value_(name) {}              // NOLINT
  ResourceId(const wchar_t* name) : value_(std::wstring(name)) {}     // NOLINT

  bool is_number() const { return std::holds_alternative<UINT>(value_); }
  UINT number() const { return std::get<UINT>(value_); }
  const std::wstring& name() const { return std::get<std::wstring>(value_); }

 private:
  std::variant<UINT, std::wstring> value_;
};

inline constexpr UINT RT_ICON = 3;
inline constexpr UINT RT_MENU = 4;
inline constexpr UINT RT_STRING = 6;
inline constexpr UINT RT_RCDATA = 10;
inline constexpr UINT RT_GROUP_ICON = 14;
inline constexpr UINT RT_HTML = 23;

// Where the program's resource module lives: the folder "resources" beside the program.
std::filesystem::path GetResourceModuleFolder();

// Loads a resource module. Null with the last error: ERROR_MOD_NOT_FOUND when there is no such
// folder, ERROR_BAD_EXE_FORMAT when its content is malformed (an unreadable string table, two
// files for one resource).
HRESMODULE LoadResourceModule(const std::filesystem::path& folder);
// Frees the module; the data of its resources is gone with it.
bool FreeResourceModule(HRESMODULE module);

// Null with the last error: ERROR_INVALID_HANDLE for a module that is not loaded,
// ERROR_INVALID_NAME for a name that is empty, "." or "..", or holds "/", "\" or NUL,
// ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC FindResourceW(HRESMODULE module, const ResourceId& name, const ResourceId& type);
// The resource's bytes, read on first use and kept until the module is freed. Null with the
// last error when the file can no longer be read.
HGLOBAL LoadResource(HRESMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL data);
// The size in bytes; 0 with the last error when the resource cannot be read.
DWORD SizeofResource(HRESMODULE module, HRSRC resource);

// The string-table entry `id` into `text`; answers its length, or 0 with
// ERROR_RESOURCE_NAME_NOT_FOUND when the table has no such (non-empty) entry.
int LoadStringW(HRESMODULE module, UINT id, std::wstring& text);

// The module that the window framework takes its menus, strings, icons and pages from; null
// until the program sets it at start.
void SetResourceInstance(HRESMODULE module);
HRESMODULE GetResourceInstance();

// A loaded resource module for the lifetime of the object, the way the program holds
// "resources.dll". Raises WindowsError "LoadLibrary" with the last error (ERROR_MOD_NOT_FOUND
// when the folder is missing).
class ResourceLibrary {
 public:
  explicit ResourceLibrary(const std::filesystem::path& folder = GetResourceModuleFolder());
  ~ResourceLibrary();
  ResourceLibrary(const ResourceLibrary&) = delete;
  ResourceLibrary& operator=(const ResourceLibrary&) = delete;

  HRESMODULE handle = nullptr;
};

}  // namespace Quillbeacon::Platform
