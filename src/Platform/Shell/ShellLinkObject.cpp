#include "Platform/Shell/ShellLinkObject.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

// The folder's real path; the folder as given when it cannot be resolved.
std::filesystem::path RealFolder(const std::filesystem::path& folder) {
  char* real = ::realpath(folder.empty() ? "." : folder.c_str(), nullptr);
  if (real == nullptr)
    return folder;
  std::filesystem::path resolved(real);
  std::free(real);
  return resolved;
}

// The link's target as the system opens it. A relative target starts from the folder the link
// really lies in, which differs from its folder as written when that is reached through a link
// (a "..": the real folder's parent). The target's folders are resolved too, so the path has no
// "." or ".." left wherever they exist; its last element stays as written, so that a target that
// is itself a link is still seen as one.
std::string AsOpened(const std::string& link, const std::string& target) {
  std::filesystem::path path(target);
  if (path.is_relative())
    path = RealFolder(std::filesystem::path(link).parent_path()) / path;
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return RealFolder(path).string();
  return (RealFolder(path.parent_path()) / name).string();
}

class ShellLinkObject final : public ComObject<IShellLinkW, IPersistFile> {
 public:
  HRESULT GetClassID(CLSID* clsid) override {
    if (clsid == nullptr)
      return E_POINTER;
    *clsid = CLSID_ShellLink;
    return S_OK;
  }

  HRESULT Load(const wchar_t* file_name, DWORD /*mode*/) override {
    if (file_name == nullptr)
      return E_POINTER;
    const std::string link = ToUtf8Lenient(file_name);
    struct stat status {};
    if (::lstat(link.c_str(), &status) != 0)
      return HRESULT_FROM_WIN32(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                                    : Win32ErrorFromErrno(errno));
    if (!S_ISLNK(status.st_mode))
      return E_FAIL;
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
      return E_FAIL;
    target.resize(static_cast<std::size_t>(length));
    const std::string path = AsOpened(link, target);
    const std::wstring text = FromUtf8Lenient(path);
    if (ToUtf8Lenient(text) != path)
      return E_FAIL;
    target_ = text;
    return S_OK;
  }

  HRESULT GetPath(wchar_t* buffer, int size, WIN32_FIND_DATAW* /*find_data*/,
                  DWORD /*flags*/) override {
    if (buffer == nullptr || size <= 0)
      return E_INVALIDARG;
    if (target_.size() + 1 > static_cast<std::size_t>(size))
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    target_.copy(buffer, target_.size());
    buffer[target_.size()] = L'\0';
    return target_.empty() ? S_FALSE : S_OK;
  }

 private:
  std::wstring target_;
};

}  // namespace

void RegisterShellClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* factory = new ClassFactory<ShellLinkObject>();
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_ShellLink, factory, CLSCTX_INPROC_SERVER, 0, &cookie);
    factory->Release();
  });
}

}  // namespace Quillbeacon::Platform
