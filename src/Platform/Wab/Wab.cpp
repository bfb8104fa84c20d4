// The address-book library: WABOpen over the store of the user's address book.

#include "Platform/Wab/Wab.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "LibCommon/Unicode.h"
#include "Platform/Mapi/AddressBook.h"
#include "Platform/Wab/WabObject.h"

namespace Quillbeacon::Platform {
namespace {

// A file named in the parameters wins over the registry, and an empty registry value counts as
// none.
std::optional<std::filesystem::path> StoreFile(const WAB_PARAM* parameters) {
  if (parameters != nullptr && parameters->szFileName != nullptr)
    return std::filesystem::path(parameters->szFileName);
  const std::optional<std::wstring> named =
      ReadRegistryText(HKEY_CURRENT_USER, kWabFileKey, nullptr);
  if (!named || named->empty())
    return std::nullopt;
  return ToPath(*named);
}

HRESULT Open(IAddrBook** book, IWABObject** wab, WAB_PARAM* parameters, DWORD reserved) {
  if (book == nullptr || wab == nullptr || reserved != 0)
    return MAPI_E_INVALID_PARAMETER;
  *book = nullptr;
  *wab = nullptr;
  std::shared_ptr<const AddressBookFile> file;
  const std::optional<std::filesystem::path> path = StoreFile(parameters);
  // With no path, the result is MAPI_E_NOT_FOUND, the same as a missing file, so both lead to a
  // new empty book below; any other failure is returned with both outputs left null.
  HRESULT result = path ? ReadAddressBookFile(*path, file) : MAPI_E_NOT_FOUND;
  if (result == MAPI_E_NOT_FOUND) {
    file = std::make_shared<AddressBookFile>();
    result = S_OK;
  }
  if (FAILED(result))
    return result;
  *book = NewAddressBook(std::move(file));
  *wab = new WabObject();
  return S_OK;
}

}  // namespace
}  // namespace Quillbeacon::Platform

extern "C" __attribute__((visibility("default"))) Quillbeacon::Platform::HRESULT WABOpen(
    Quillbeacon::Platform::IAddrBook** book, Quillbeacon::Platform::IWABObject** wab,
    Quillbeacon::Platform::WAB_PARAM* parameters, Quillbeacon::Platform::DWORD reserved) {
  // Nothing may be thrown into the program that loaded us.
  try {
    return Quillbeacon::Platform::Open(book, wab, parameters, reserved);
  } catch (...) {
    return Quillbeacon::Platform::MAPI_E_CALL_FAILED;
  }
}

// Keeps the exported signature identical to the LPWABOPEN type that callers cast the looked-up
// symbol to.
static_assert(std::is_same_v<decltype(&WABOpen), Quillbeacon::Platform::LPWABOPEN>);
