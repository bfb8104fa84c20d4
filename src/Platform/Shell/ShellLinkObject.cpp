#include "Platform/Shell/ShellLinkObject.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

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
    std::filesystem::path path(target);
    if (path.is_relative())
      path = std::filesystem::path(link).parent_path() / path;
    path = path.lexically_normal();
    const std::wstring text = FromUtf8Lenient(path.string());
    if (ToUtf8Lenient(text) != path.string())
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
