// CoCreateInstance of a class that only the registry model knows: its library is loaded and
// asked through DllGetClassObject.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ComTestServer.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/Com/Automation.h"
#include "Platform/Registry/Registry.h"

namespace Quillbeacon::Platform {
namespace {

// Each test runs in its own apartment and its own TempEnvironment home, so registry keys and files
// do not carry over.
class ComServerTest : public ::testing::Test {
 protected:
  ComServerTest() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComServerTest() override { CoUninitialize(); }

  // Sets the default value of HKEY_CLASSES_ROOT\CLSID\{guid}\InprocServer32 to the library path,
  // the key CoCreateInstance looks up.
  void RegisterServer(const CLSID& clsid, const std::string& path) {
    HKEY key{};
    const std::wstring name = L"CLSID\\" + GuidString(clsid) + L"\\InprocServer32";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // REG_SZ data is UTF-16LE bytes with the terminating zero; a path of n units gives 2(n + 1)
    // bytes.
    const std::string value = ToUtf16Le(FromUtf8(path) + L'\0');
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                             static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  Testing::TempEnvironment environment_;
};

TEST_F(ComServerTest, GuidTextIsTheRegistryForm) {
  EXPECT_EQ(GuidString(Testing::kTestServerClass), L"{6A1E0C52-2C4B-4D5E-9F31-7B0E2D4C8A11}");
}

TEST_F(ComServerTest, AClassInTheRegistryIsLoadedFromItsLibrary) {
  // Copied to a folder with a name that is not ASCII, as an install folder may be.
  const auto folder = environment_.home() / "Prögramme 程序";
  std::filesystem::create_directories(folder);
  const auto library = folder / "server.so";
  std::filesystem::copy_file(COM_TEST_SERVER, library);
  RegisterServer(Testing::kTestServerClass, library.string());

  IDispatch* object = nullptr;
  // The registry gives the copied library; it is loaded and its DllGetClassObject makes the
  // object, whose lowercase "twice" doubles 21 into 42.
  ASSERT_EQ(CoCreateInstance(Testing::kTestServerClass, nullptr, CLSCTX_INPROC_SERVER,
                             IDispatch::kIid, reinterpret_cast<void**>(&object)),
            S_OK);
  Variant result;
  EXPECT_EQ(InvokeByName(object, u"twice", DISPATCH_METHOD, {Variant(std::int32_t{21})}, &result),
            S_OK);
  EXPECT_EQ(result.lVal, 42);
  object->Release();
}

TEST_F(ComServerTest, FailuresSayWhatWentWrong) {
  const CLSID missing_library = MakeGuid("11111111-2222-3333-4444-555555555555");
  RegisterServer(missing_library, (environment_.home() / "absent.so").string());
  const CLSID not_a_server = MakeGuid("11111111-2222-3333-4444-666666666666");
  const auto text = environment_.home() / "plain.so";
  Testing::WriteFile(text, "not a library");
  RegisterServer(not_a_server, text.string());

  struct Case {
    CLSID clsid;
    HRESULT expected;
  };
  // An unregistered class gives REGDB_E_CLASSNOTREG; a registered path that is absent, or that is
  // not a library, gives CO_E_DLLNOTFOUND.
  const Case cases[] = {
      {MakeGuid("11111111-2222-3333-4444-777777777777"), REGDB_E_CLASSNOTREG},
      {missing_library, CO_E_DLLNOTFOUND},
      {not_a_server, CO_E_DLLNOTFOUND},
  };
  for (const auto& c : cases) {
    // The sentinel shows that every failure also sets the output to null.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::kIid, &object),
              c.expected)
        << ToUtf8(GuidString(c.clsid));
    EXPECT_EQ(object, nullptr);
  }
}

}  // namespace
}  // namespace Quillbeacon::Platform
