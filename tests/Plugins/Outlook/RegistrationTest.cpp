// Registration and removal in the registry model, through the deliverable's exports.
#include "Plugins/Outlook/Registration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/Registry/Registry.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;
using Registry = std::map<std::wstring, std::wstring>;  // "key|value" -> text or "dword:n"

// Flattens a registry subtree into the map. Each key appears under its path with empty text, and
// each value under path|name, so a default value is path| with nothing after the bar. Subkeys are
// walked depth first.
void Dump(HKEY key, const std::wstring& path, Registry& into) {
  into[path];  // the key itself, values or not
  std::wstring name;
  DWORD type = 0;
  std::vector<BYTE> data;
  for (DWORD i = 0; RegEnumValueW(key, i, name, &type, &data) == ERROR_SUCCESS; ++i) {
    std::wstring text;
    if (type == REG_DWORD && data.size() == 4)
      text = L"dword:" + std::to_wstring(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
    else
      text = FromUtf16Le(std::string(data.begin(), data.end()));
    // String data usually ends in its terminating NUL, which would otherwise make every text
    // differ from the expected strings.
    if (!text.empty() && text.back() == L'\0')
      text.pop_back();
    into[path + L"|" + name] = text;
  }
  for (DWORD i = 0; RegEnumKeyExW(key, i, name) == ERROR_SUCCESS; ++i) {
    HKEY child{};
    // A subkey that cannot be opened read-only is left out, together with everything under it.
    if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
      Dump(child, path + L"\\" + name, into);
      RegCloseKey(child);
    }
  }
}

// Only HKCU and HKLM are walked, which covers both per-user and machine-wide registration.
Registry DumpAll() {
  Registry registry;
  Dump(HKEY_CURRENT_USER, L"HKCU", registry);
  Dump(HKEY_LOCAL_MACHINE, L"HKLM", registry);
  return registry;
}

// What a registration adds under the classes root `classes` for the module at `path`.
Registry ExpectedClasses(const std::wstring& classes, const std::wstring& path) {
  Registry expected;
  struct Class {
    std::wstring clsid, prog_id, description;
  };
  const Class classes_table[] = {
      {L"{95FD0FD0-CBD9-42F3-A692-0BE8268CB79A}", L"Quillbeacon.Outlook.Connect", L"Connect Class"},
      {L"{FF08F63F-2427-4A35-85D8-FB8E3BC88B16}", L"Quillbeacon.Outlook.InspectorEvent",
       L"InspectorEvent Class"},
      {L"{81F3D27C-58C8-48C6-B8FB-29D28609B03A}", L"Quillbeacon.Outlook.MainEvent",
       L"MainEvent Class"},
      {L"{927FEB36-FD34-4AE6-9BA8-79800076BEC3}", L"Quillbeacon.Outlook.CommandBarEvent",
       L"CommandBarEvent Class"},
  };
  // Each class gets three groups of keys: the versioned ProgID ending .1; the version-independent
  // ProgID, whose CurVer names the versioned one; and the CLSID key. The CLSID key ties both names
  // to the module path, apartment threading and the type library.
  for (const auto& c : classes_table) {
    const std::wstring versioned = classes + L"\\" + c.prog_id + L".1";
    expected[versioned] = L"";
    expected[versioned + L"|"] = c.description;
    expected[versioned + L"\\CLSID"] = L"";
    expected[versioned + L"\\CLSID|"] = c.clsid;
    const std::wstring independent = classes + L"\\" + c.prog_id;
    expected[independent] = L"";
    expected[independent + L"|"] = c.description;
    expected[independent + L"\\CurVer"] = L"";
    expected[independent + L"\\CurVer|"] = c.prog_id + L".1";
    const std::wstring key = classes + L"\\CLSID\\" + c.clsid;
    expected[key] = L"";
    expected[key + L"|"] = c.description;
    expected[key + L"\\ProgID"] = L"";
    expected[key + L"\\ProgID|"] = c.prog_id + L".1";
    expected[key + L"\\VersionIndependentProgID"] = L"";
    expected[key + L"\\VersionIndependentProgID|"] = c.prog_id;
    expected[key + L"\\Programmable"] = L"";
    expected[key + L"\\InprocServer32"] = L"";
    expected[key + L"\\InprocServer32|"] = path;
    expected[key + L"\\InprocServer32|ThreadingModel"] = L"Apartment";
    expected[key + L"\\TypeLib"] = L"";
    expected[key + L"\\TypeLib|"] = L"{88C3E27D-3228-4082-9C5D-77A080B02FB3}";
    expected[key + L"\\Version"] = L"";
    expected[key + L"\\Version|"] = L"1.0";
  }
  const std::wstring library = classes + L"\\TypeLib\\{88C3E27D-3228-4082-9C5D-77A080B02FB3}";
  expected[library] = L"";
  expected[library + L"\\1.0"] = L"";
  expected[library + L"\\1.0|"] = L"Quillbeacon Outlook Addin 1.0 Type Library";
  expected[library + L"\\1.0\\FLAGS"] = L"";
  expected[library + L"\\1.0\\FLAGS|"] = L"0";
  expected[library + L"\\1.0\\HELPDIR"] = L"";
  // HELPDIR is the module folder including its last '/': for a/b/addin.dll it is a/b/. With no
  // '/', npos + 1 wraps to 0 and the text is empty.
  expected[library + L"\\1.0\\HELPDIR|"] = path.substr(0, path.find_last_of(L'/') + 1);
  expected[library + L"\\1.0\\0"] = L"";
  expected[library + L"\\1.0\\0\\win32"] = L"";
  expected[library + L"\\1.0\\0\\win32|"] = path;
  const struct {
    std::wstring iid;
    std::wstring name;
  } interfaces[] = {
      {L"{5B0B7C21-8E2B-4C55-9D0A-3F1E6A7C2D40}", L"IRibbonCallback"},
      {L"{31D20592-9807-4B72-A4ED-B7DC18177346}", L"IMainEvent"},
      {L"{176484CD-07E6-4B74-9276-4647BBC3ED61}", L"IInspectorEvent"},
      {L"{9ABBA85F-758C-4C76-BB60-04C7DEBC73CA}", L"ICommandBarEvent"},
  };
  // Each interface names the same type library, and the same proxy-stub class under both
  // ProxyStubClsid keys.
  for (const auto& i : interfaces) {
    const std::wstring key = classes + L"\\Interface\\" + i.iid;
    expected[key] = L"";
    expected[key + L"|"] = i.name;
    for (const wchar_t* proxy : {L"\\ProxyStubClsid", L"\\ProxyStubClsid32"}) {
      expected[key + proxy] = L"";
      expected[key + proxy + L"|"] = L"{00020424-0000-0000-C000-000000000046}";
    }
    expected[key + L"\\TypeLib"] = L"";
    expected[key + L"\\TypeLib|"] = L"{88C3E27D-3228-4082-9C5D-77A080B02FB3}";
    expected[key + L"\\TypeLib|Version"] = L"1.0";
  }
  return expected;
}

// In these expectations the add-in key is under HKCU whichever classes root is used, with
// LoadBehavior stored as a DWORD.
Registry ExpectedAddInKey() {
  const std::wstring key =
      L"HKCU\\Software\\Microsoft\\Office\\Outlook\\Addins\\Quillbeacon.Outlook.Connect";
  return {{key, L""},
          {key + L"|Description", L"Quillbeacon Outlook Addin"},
          {key + L"|FriendlyName", L"Quillbeacon Outlook Addin"},
          {key + L"|LoadBehavior", L"dword:3"}};
}

// What is in `after` and not in `before`.
Registry Added(const Registry& before, const Registry& after) {
  Registry added;
  for (const auto& [name, value] : after) {
    // Only names are compared, so a value that changed under an existing name is not reported.
    if (!before.contains(name))
      added[name] = value;
  }
  return added;
}

// environment_ is declared first, so it is built before module_ calls Module() and destroyed after
// the other members. The entry points are looked up by export name for each test object.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() {
    install_ = reinterpret_cast<decltype(install_)>(GetProcAddress(module_, "DllInstall"));
    register_ = reinterpret_cast<decltype(register_)>(GetProcAddress(module_, "DllRegisterServer"));
    unregister_ =
        reinterpret_cast<decltype(unregister_)>(GetProcAddress(module_, "DllUnregisterServer"));
    // The parents that registration keeps exist on a machine with Outlook.
    HKEY key{};
    // RegCreateKeyExW opens the key when it already exists, so repeating this in every test's
    // constructor creates nothing after the first.
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Office\\Outlook\\Addins", 0, nullptr,
                    0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCloseKey(key);
  }

  Testing::TempEnvironment environment_;
  // Loaded once and kept, as a host keeps an in-process server (unloading would drop the
  // library's own registry handles with it).
  static HMODULE Module() {
    // As a function-local static, the library is loaded on first use and shared by every later
    // test object.
    static HMODULE module = LoadLibrary(OUTLOOK_ADDIN_LIBRARY);
    return module;
  }

  HMODULE module_ = Module();
  // Takes the install flag and the command line text, in the same order DllInstall receives them.
  HRESULT (*install_)(bool, const char16_t*) = nullptr;
  HRESULT (*register_)() = nullptr;
  HRESULT (*unregister_)() = nullptr;
  // The loaded module's own path, which the tests expect as the InprocServer32 and win32 values.
  const std::wstring path_ = FromUtf8(GetModulePath(module_));
};

// Registration is expected to add exactly the HKLM class keys, the add-in key, and the five HKLM
// parents the first dump lacked. Unregistration is expected to remove everything except those
// parents, and to leave the HKCU Addins key made in the constructor.
TEST_F(RegistrationTest, RegistrationWritesTheKeysAndRemovalTakesThemAway) {
  const Registry before = DumpAll();
  ASSERT_EQ(register_(), S_OK);
  const Registry registered = DumpAll();
  Registry expected = ExpectedClasses(L"HKLM\\Software\\Classes", path_);
  // merge moves the add-in entries in; none clash, because they live under HKCU.
  expected.merge(ExpectedAddInKey());
  expected[L"HKLM\\Software"] = L"";
  expected[L"HKLM\\Software\\Classes"] = L"";
  expected[L"HKLM\\Software\\Classes\\CLSID"] = L"";
  expected[L"HKLM\\Software\\Classes\\TypeLib"] = L"";
  expected[L"HKLM\\Software\\Classes\\Interface"] = L"";
  EXPECT_EQ(Added(before, registered), expected);

  // A second registration changes nothing.
  ASSERT_EQ(register_(), S_OK);
  // Comparing whole dumps shows the second call neither adds nor changes any value.
  EXPECT_EQ(DumpAll(), registered);

  // Removal keeps the kept keys.
  ASSERT_EQ(unregister_(), S_OK);
  EXPECT_EQ(Added(before, DumpAll()), (Registry{{L"HKLM\\Software", L""},
                                                {L"HKLM\\Software\\Classes", L""},
                                                {L"HKLM\\Software\\Classes\\CLSID", L""},
                                                {L"HKLM\\Software\\Classes\\TypeLib", L""},
                                                {L"HKLM\\Software\\Classes\\Interface", L""}}));
  EXPECT_TRUE(DumpAll().contains(L"HKCU\\Software\\Microsoft\\Office\\Outlook\\Addins"));
}

// Only the four letters of user, in any case, select the per-user root; users, use and a null
// command go machine-wide. Each pass installs, checks that every expected class name is under the
// chosen root and none under the other, then uninstalls. After that, no added name containing the
// add-in's prefix may remain.
TEST_F(RegistrationTest, InstallPerUserOrMachineWide) {
  struct Case {
    const char16_t* command;
    bool per_user;
  };
  const Case cases[] = {{u"user", true},   {u"USER", true}, {u"User", true},
                        {u"users", false}, {u"use", false}, {nullptr, false}};
  for (const auto& c : cases) {
    // A null command is labelled null rather than converted, since the trace needs text.
    SCOPED_TRACE(c.command == nullptr ? "null" : ToUtf8(FromUtf16(c.command)));
    const Registry before = DumpAll();
    ASSERT_EQ(install_(true, c.command), S_OK);
    const Registry added = Added(before, DumpAll());
    const std::wstring classes =
        c.per_user ? L"HKCU\\Software\\Classes" : L"HKLM\\Software\\Classes";
    const std::wstring other = c.per_user ? L"HKLM\\Software\\Classes" : L"HKCU\\Software\\Classes";
    for (const auto& [name, value] : ExpectedClasses(classes, path_))
      EXPECT_EQ(added.count(name), 1u) << ToUtf8(name);
    for (const auto& [name, value] : added)
      EXPECT_NE(name.rfind(other + L"\\", 0), 0u) << ToUtf8(name);
    for (const auto& [name, value] : ExpectedAddInKey())
      EXPECT_EQ(added.at(name), value);

    // An install flag of false unregisters, whatever the command line.
    ASSERT_EQ(install_(false, c.command), S_OK);
    const Registry left = Added(before, DumpAll());
    for (const auto& [name, value] : left)
      EXPECT_EQ(name.find(L"Quillbeacon"), std::wstring::npos) << ToUtf8(name);
  }
}

// With access to the HKCU Addins key denied, install is expected to fail with E_ACCESSDENIED and
// leave no added name containing the add-in's prefix, even from keys it managed to write.
TEST_F(RegistrationTest, AFailedInstallRemovesWhatItWrote) {
  const Registry before = DumpAll();
  ASSERT_EQ(RegSetKeyAccessDenied(HKEY_CURRENT_USER,
                                  L"Software\\Microsoft\\Office\\Outlook\\Addins", true),
            ERROR_SUCCESS);
  EXPECT_EQ(install_(true, u"user"), E_ACCESSDENIED);
  for (const auto& [name, value] : Added(before, DumpAll()))
    EXPECT_EQ(name.find(L"Quillbeacon"), std::wstring::npos) << ToUtf8(name);
}

// The check ignores case but needs exactly the four letters: a trailing space, empty text and
// nullptr are all rejected.
TEST(RegistrationCommandTest, UserOverFiveCharacters) {
  EXPECT_TRUE(IsPerUserCommand(u"uSeR"));
  EXPECT_FALSE(IsPerUserCommand(u"user "));
  EXPECT_FALSE(IsPerUserCommand(u""));
  EXPECT_FALSE(IsPerUserCommand(nullptr));
}

}  // namespace
}  // namespace Quillbeacon::Outlook
