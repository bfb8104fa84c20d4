#pragma once
// A shortcut file and the path it points to. A shortcut is a symbolic link here.

#include <string>

#include "LibWin32/Com.h"
#include "Platform/Shell/ShellLinkObject.h"

namespace Quillbeacon {

class ShellLink {
 public:
  // Loads the shortcut. Raises WindowsError "Couldn't load IShellLink from file." with the
  // HRESULT, or as Win32::CoCreateInstance and co_cast do.
  explicit ShellLink(const std::wstring& path);

  // The target's raw path; empty when the shortcut has no file-system target. Raises
  // WindowsError "Couldn't get path from IShellLink" with the HRESULT.
  std::wstring path() const;

 private:
  InterfacePtr<Platform::IShellLinkW> link_;
};

}  // namespace Quillbeacon
