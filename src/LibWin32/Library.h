#pragma once
// Shared libraries, loaded for the lifetime of an object.

#include <cstdint>
#include <string>

#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Win32 {

using HMODULE = Platform::HMODULE;

class Library {
 public:
  // Loads the library, waiting out an installer that holds the file (up to 2.5 s in five
  // growing steps). Raises WindowsError "LoadLibrary" with the last error.
  explicit Library(const std::wstring& path);
  // The same; the loader flags change nothing here. Raises WindowsError "LoadLibraryEx".
  Library(const std::wstring& path, std::uint32_t flags);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  HMODULE handle = nullptr;
};

// Whether desktop composition is on: false when the composition library has no such function.
// Raises as Library does when the library is missing (as it always is here).
bool DwmIsCompositionEnabled();

}  // namespace Quillbeacon::Win32
