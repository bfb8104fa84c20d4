#include "LibWin32/ShellLink.h"

#include <vector>

namespace Quillbeacon {

using namespace Platform;

namespace {

constexpr HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr int kFirstBuffer = 260;
// Longer than any path the system accepts; a link that still asks for more is broken.
constexpr int kLargestBuffer = 32768;

}  // namespace

ShellLink::ShellLink(const std::wstring& path) {
  RegisterShellClasses();
  link_ = Win32::CoCreateInstance<IShellLinkW>(CLSID_ShellLink, CLSCTX_INPROC_SERVER);
  const auto file = co_cast<IPersistFile>(link_);
  const HRESULT result = file->Load(path.c_str(), STGM_READ);
  if (FAILED(result))
    Raise(WindowsError(result, L"Couldn't load IShellLink from file."));
}

std::wstring ShellLink::path() const {
  std::vector<wchar_t> buffer(kFirstBuffer);
  for (;;) {
    const HRESULT result =
        link_->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, SLGP_RAWPATH);
    if (result == kInsufficientBuffer && buffer.size() < kLargestBuffer) {
      buffer.assign(buffer.size() * 2, L'\0');
      continue;
    }
    if (FAILED(result))
      Raise(WindowsError(result, L"Couldn't get path from IShellLink"));
    if (result == S_FALSE)
      return {};
    return std::wstring(buffer.data());
  }
}

}  // namespace Quillbeacon
