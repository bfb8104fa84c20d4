// expunge: removes the product from the current user's account. With the installer beside it,
// it first has an installation that did not finish undone, so that the product list is the one
// of whole installations; then it uninstalls the product's packages from the user's own
// installer product list (the add-ons first, the main package last), then removes the user's
// data folder. It takes no
// arguments, shows nothing, writes no log and always answers 0.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Folders.h"
#include "LibWin32/Process.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Installer/Installer.h"
#include "Platform/Posix/RemoveTree.h"

namespace Quillbeacon {
namespace {

constexpr std::wstring_view kProduct = L"quillbeacon";
constexpr std::wstring_view kSubProduct = L"quillbeacon ";

std::vector<std::wstring> ProductKeys() {
  std::vector<std::wstring> names;
  try {
    RegistryKey products;
    products.OpenKey(Platform::HKEY_CURRENT_USER, Platform::kUserProductsKey, Platform::KEY_READ);
    const Platform::DWORD count = products.GetSubKeyCount();
    for (Platform::DWORD i = 0; i < count; ++i)
      names.push_back(products.GetSubKeyName(i));
  } catch (...) {
    // What was collected is uninstalled.
  }
  return names;
}

// Runs the installer's removal silently, and once more with its reduced interface when that
// fails. An installer that cannot be started counts as done.
void Uninstall(const std::filesystem::path& installer, const std::wstring& code) {
  const Win32::ExitCode silent =
      Win32::CreateProcessW(FromPath(installer), {L"/x", code, L"/qn"}, true);
  if (silent.value_or(0) != 0)
    Win32::CreateProcessW(FromPath(installer), {L"/x", code, L"/qr"}, true);
}

int Run() {
  const std::filesystem::path installer =
      std::filesystem::path(Platform::GetProcessImagePath()).parent_path() / "msiexec";
  // What it could not undo stays for a later run; the rest goes on as it is.
  Win32::CreateProcessW(FromPath(installer), {L"/rollback"}, true);

  std::vector<std::wstring> sub_products;
  std::wstring main_product;
  for (const std::wstring& name : ProductKeys()) {
    try {
      RegistryKey product;
      product.OpenKey(Platform::HKEY_CURRENT_USER,
                      std::wstring(Platform::kUserProductsKey) + L"\\" + name, Platform::KEY_READ);
      const std::wstring product_name = product.GetStringValue(L"ProductName");
      if (!StartsWithNoCase(product_name, kProduct, kProduct.size()))
        continue;
      std::wstring code = product.GetStringValue(L"ProductIcon");
      const std::size_t open = code.find(L'{');
      if (open == std::wstring::npos)
        continue;
      code.erase(0, open);
      const std::size_t close = code.find(L'}');
      if (close == std::wstring::npos)
        continue;
      code.erase(close + 1);
      // The code becomes an installer argument: only a product code is one.
      if (!Platform::IsProductCode(code))
        continue;
      if (StartsWithNoCase(product_name, kSubProduct, kSubProduct.size()))
        sub_products.push_back(code);
      else
        main_product = code;
    } catch (...) {
      // That product is skipped.
    }
  }
  for (const std::wstring& code : sub_products)
    Uninstall(installer, code);
  if (!main_product.empty())
    Uninstall(installer, main_product);

  // The data folder is walked to from the user's application data without following a link.
  std::error_code error;
  Platform::RemoveTree(ToPath(Win32::SHGetFolderPathW(Platform::CSIDL_LOCAL_APPDATA)),
                       "Quillbeacon", error);
  return 0;
}

}  // namespace
}  // namespace Quillbeacon

// The command line is ignored.
int main() {
  try {
    return Quillbeacon::Run();
  } catch (...) {
    // Nothing is shown; the user's data folder is unknown or could not be removed.
    return 0;
  }
}
