#pragma once
// The add-in's registration in the registry: its four classes (ProgIDs and CLSID keys with the
// in-process server's path), the type library, and the key that makes Outlook load it at
// start, written and removed as the registrar scripts say. Keys marked "kept" are created when
// missing and never removed; keys marked "replaced" are deleted whole before they are written.
//
// Classes go under the machine's classes root (HKEY_LOCAL_MACHINE\Software\Classes), or in
// per-user mode under the current user's (HKEY_CURRENT_USER\Software\Classes), which the
// classes root shows first. The add-in key is always the current user's.

#include <string>
#include <string_view>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Outlook {

struct RegistrationTarget {
  std::wstring module_path;  // the shared library's absolute path
  bool per_user = false;
};

// S_OK, or the first failing registry status as an HRESULT (what was written stays).
Platform::HRESULT RegisterServer(const RegistrationTarget& target);
// Removes what RegisterServer writes; keys already gone are no failure.
Platform::HRESULT UnregisterServer(const RegistrationTarget& target);

// DllInstall's rule: the command line "user", compared without regard to ASCII case over five
// characters, the terminator included (so "users" is not it), asks for per-user mode. UTF-16,
// as the export receives it.
bool IsPerUserCommand(const char16_t* command_line);

// DllInstall: false unregisters; true registers and, when that fails, unregisters again and
// answers the failure.
Platform::HRESULT Install(bool install, const char16_t* command_line, std::wstring module_path);

}  // namespace Quillbeacon::Outlook
