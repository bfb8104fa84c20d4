#pragma once
// The registry on Linux: the calls the program makes on the Windows registry, on a store of
// our own.
//
// Store: one SQLite file per hive ("HKEY_CURRENT_USER.db", "HKEY_LOCAL_MACHINE.db") in the
// per-user registry folder, QUILLBEACON_REGISTRY_DIR or else $XDG_CONFIG_HOME/Quillbeacon/registry
// (~/.config when XDG_CONFIG_HOME is unset). The folder is created 0700 and the files 0600.
// Several processes use the store at once: every change runs in its own immediate transaction
// and waits up to 10 s for another writer, so no write is lost. The folder is looked up anew
// on every call through a root key; a key handle stays with the store it was opened in. Each
// key is stored under its parent by its own name; a store of the earlier layout (whole paths)
// is upgraded in place, in one transaction, the first time it is opened.
//
// Model:
// - Key and value names compare without regard to ASCII case and keep the case they were
//   created with. Sub-key paths use "\" between names; a trailing "\" is ignored, an empty name
//   inside a path is ERROR_BAD_PATHNAME. As on Windows, a key name holds at most 255 and a value
//   name at most 16,383 UTF-16 units; a longer one is ERROR_INVALID_PARAMETER.
// - Values are raw typed bytes, stored and returned exactly as written; strings are UTF-16LE,
//   so every size is a byte count of the UTF-16 data, as Windows reports it.
// - A null or empty value name is the key's default value, which exists only once written.
// - HKEY_CLASSES_ROOT is a view of "Software\Classes": a key is taken from the current user's
//   side when it exists there, else from the machine's; a key found on neither side is created
//   on the user's side (this store has no administrator to write the machine's).
// - Access rights are checked per handle (reading needs KEY_QUERY_VALUE, writing KEY_SET_VALUE,
//   walking sub-keys KEY_ENUMERATE_SUB_KEYS) and a key can be marked as refusing this user, as
//   a key with a restrictive security descriptor would: opening it answers ERROR_ACCESS_DENIED.
// - KEY_WOW64_* flags are accepted and ignored (there is one view); volatile keys persist.
// - Handles are per process. A child process must not use its parent's handles before it
//   runs a program of its own.
//
// Every call answers a Win32 status (ERROR_SUCCESS on success) and never throws.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

using BYTE = std::uint8_t;
using LSTATUS = std::int32_t;
using REGSAM = DWORD;

// A key handle. The predefined roots carry Windows' handle values; HKEY{} is null.
enum class HKEY : std::uint32_t {};
inline constexpr HKEY HKEY_CLASSES_ROOT{0x80000000u};
inline constexpr HKEY HKEY_CURRENT_USER{0x80000001u};
inline constexpr HKEY HKEY_LOCAL_MACHINE{0x80000002u};

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options and dispositions of RegCreateKeyExW.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Creates the key and any missing keys above it, or opens it when it exists. `reserved` must
// be 0; the class and the security attributes are ignored. `disposition` may be null.
LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* sub_key, DWORD reserved, const wchar_t* class_name,
                        DWORD options, REGSAM sam, const void* security_attributes, HKEY* result,
                        DWORD* disposition);

// Opens an existing key; a null or empty sub-key opens `key` itself again.
LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* sub_key, DWORD options, REGSAM sam, HKEY* result);

// Closing a predefined root does nothing; an unknown handle is ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY key);

// With `data` null only the type and size are answered. With a buffer smaller than the value,
// `*data_size` is set to the size needed and ERROR_MORE_DATA is answered. A missing value is
// ERROR_FILE_NOT_FOUND. `type` may be null.
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* reserved, DWORD* type,
                         BYTE* data, DWORD* data_size);

// Writes the value (replacing type and data; an existing value keeps its name's case).
LSTATUS RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD data_size);

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* value_name);

// Deletes a key that has no sub-keys (ERROR_ACCESS_DENIED for one that has, as Windows does).
LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* sub_key);

// Deletes the sub-key with everything below it; with a null or empty sub-key, deletes the
// sub-keys and values of `key` and keeps the key.
LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* sub_key);

// The name of the sub-key at `index`, sub-keys ordered by their case-folded names;
// ERROR_NO_MORE_ITEMS past the last one.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, std::wstring& name);

// The value at `index`, in the order the values were first written; ERROR_NO_MORE_ITEMS past
// the last one. `type` and `data` may be null.
LSTATUS RegEnumValueW(HKEY key, DWORD index, std::wstring& name, DWORD* type,
                      std::vector<BYTE>* data);

// Counts of the key's sub-keys and values, and the longest sub-key name in UTF-16 units
// (without terminator). Any pointer may be null.
LSTATUS RegQueryInfoKeyW(HKEY key, DWORD* sub_keys, DWORD* max_sub_key_length, DWORD* values);

// Not in Windows: marks an existing key as refusing this user, so opening or creating it
// answers ERROR_ACCESS_DENIED (a key whose security descriptor shuts the user out).
LSTATUS RegSetKeyAccessDenied(HKEY key, const wchar_t* sub_key, bool denied);

// The registry folder the variables name now (not created).
std::filesystem::path GetRegistryFolder();

}  // namespace Quillbeacon::Platform
