/*
 * Checks a registry store that answers registry functions such as RegCreateKeyExW,
 * RegQueryValueExW and RegDeleteTreeW from SQLite files, one per hive, in a folder set up by the
 * fixture's TempEnvironment. The Key helper wraps one handle together with its open status, and
 * its Get asks for a value's size before fetching its bytes. Tests either call these functions
 * directly or run the reg tool named by kReg as another process, then compare what each side sees.
 * Besides typed values, the tests cover case-insensitive names, ordered enumeration, name limits,
 * tree deletion, access rights, the merged classes root, file modes, upgrading an earlier table
 * layout, setting a damaged store aside, and concurrent writers.
 */
#include "Platform/Registry/Registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

using Testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::TempEnvironment;
using Bytes = std::vector<BYTE>;

// The reg tool's path, fixed at build time by REG_TOOL. The tests run it as a separate process.
const std::string kReg = REG_TOOL;

// Writes each UTF-16 unit low byte first and, by default, adds a two-byte terminator. For example,
// three units give 6 bytes plus 2, which is the 8 the first round-trip case expects.
Bytes Utf16(const std::u16string& text, bool terminated = true) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  if (terminated)
    bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// A key handle closed at the end of the scope.
class Key {
 public:
  // With create, this makes the key and any missing keys above it, or opens the key if it already
  // exists; without create, only an existing key opens. Either way the status is kept, and key_
  // holds a handle only when that status is ERROR_SUCCESS.
  Key(HKEY root, const wchar_t* path, REGSAM access = KEY_ALL_ACCESS, bool create = true) {
    status_ = create ? RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key_, nullptr)
                     : RegOpenKeyExW(root, path, 0, access, &key_);
  }
  // Closes only a handle that was actually opened.
  ~Key() {
    if (status_ == ERROR_SUCCESS)
      RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  LSTATUS status() const { return status_; }

  LSTATUS Set(const wchar_t* name, DWORD type, const Bytes& data) {
    return RegSetValueExW(key_, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  }
  // The status, and the value's type and bytes when there is one.
  LSTATUS Get(const wchar_t* name, DWORD& type, Bytes& data) {
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS)
      return status;
    data.assign(size, 0);
    status = RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size);
    data.resize(size);
    return status;
  }
  // Enumerates from index 0 until the first status other than success, so a listing ends quietly
  // on ERROR_NO_MORE_ITEMS or on any other error.
  std::vector<std::wstring> SubKeys() {
    std::vector<std::wstring> names;
    std::wstring name;
    for (DWORD i = 0; RegEnumKeyExW(key_, i, name) == ERROR_SUCCESS; ++i)
      names.push_back(name);
    return names;
  }
  std::vector<std::wstring> Values() {
    std::vector<std::wstring> names;
    std::wstring name;
    for (DWORD i = 0; RegEnumValueW(key_, i, name, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
      names.push_back(name);
    }
    return names;
  }

 private:
  HKEY key_{};
  LSTATUS status_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // The store folder under the fixture's temporary home, where the tests look for the hive files.
  std::filesystem::path Folder() const { return environment_.home() / "registry"; }

  TempEnvironment environment_;
};

TEST_F(RegistryTest, TypedValuesRoundTripWithTheirByteSizes) {
  struct Case {
    const wchar_t* name;
    DWORD type;
    Bytes data;
    DWORD size;
  };
  // Sizes are in bytes and include the terminator for strings. abc is 3 units plus the terminator,
  // giving 8. The empty string is the terminator alone, giving 2. %TEMP%\x is 8 units, giving 18.
  // A REG_BINARY value of no bytes has size 0.
  const std::vector<Case> cases = {
      {L"Three", REG_SZ, Utf16(u"abc"), 8},
      {L"Empty", REG_SZ, Utf16(u""), 2},
      // A character outside the basic plane takes two UTF-16 units.
      {L"Clef", REG_SZ, Utf16(u"\U0001D11Ex"), 8},
      {L"Path", REG_EXPAND_SZ, Utf16(u"%TEMP%\\x"), 18},
      {L"Zero", REG_DWORD, {0, 0, 0, 0}, 4},
      {L"Max", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 4},
      {L"Blob", REG_BINARY, {0x00, 0x01, 0xFE}, 3},
      {L"Nothing", REG_BINARY, {}, 0},
  };
  {
    // Writes in an inner scope, so the writing handle is closed before the values are read through
    // a separate read-only handle.
    Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon");
    ASSERT_EQ(key.status(), ERROR_SUCCESS);
    for (const Case& c : cases)
      ASSERT_EQ(key.Set(c.name, c.type, c.data), ERROR_SUCCESS);
  }
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    DWORD type = 0;
    DWORD size = 0;
    // A null data pointer asks only for the type and size.
    ASSERT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(type, c.type);
    Bytes data;
    ASSERT_EQ(key.Get(c.name, type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, c.data);
  }
}

// 19 characters take 38 bytes, and the terminator makes 40. A 4-byte buffer gets ERROR_MORE_DATA,
// with size set to the 40 it needs.
TEST_F(RegistryTest, SmallBufferAnswersMoreDataWithTheSizeNeeded) {
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon");
  ASSERT_EQ(key.Set(L"Email", REG_SZ, Utf16(u"someone@example.com")), ERROR_SUCCESS);
  BYTE buffer[4];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key.get(), L"Email", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 40u);
}

// Reading or deleting a missing value, opening or deleting a missing key, and opening in the other
// hive a key that exists in this one all answer ERROR_FILE_NOT_FOUND.
TEST_F(RegistryTest, MissingThingsAnswerFileNotFound) {
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon");
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(key.Get(L"Cookie", type, data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key.get(), L"Cookie"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Nobody", KEY_READ, false).status(),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Nobody"), ERROR_FILE_NOT_FOUND);
  // The hives do not share keys.
  EXPECT_EQ(Key(HKEY_LOCAL_MACHINE, L"Software\\Quillbeacon", KEY_READ, false).status(),
            ERROR_FILE_NOT_FOUND);
}

// Key and value names match without regard to case. A later write under another spelling changes
// the data but keeps the spelling first written, and enumeration shows that spelling.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  {
    Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins");
    ASSERT_EQ(key.Set(L"Mode", REG_DWORD, {3, 0, 0, 0}), ERROR_SUCCESS);
    // Written again under another spelling: the same value, the first spelling kept.
    ASSERT_EQ(key.Set(L"MODE", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
  }
  // Each part of the path is spelled differently from how it was created, and the key still opens.
  Key upper(HKEY_CURRENT_USER, L"SOFTWARE\\QUILLBEACON\\plugins", KEY_READ, false);
  ASSERT_EQ(upper.status(), ERROR_SUCCESS);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(upper.Get(L"mode", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
  EXPECT_THAT(upper.Values(), ElementsAre(L"Mode"));
  Key software(HKEY_CURRENT_USER, L"software", KEY_READ, false);
  EXPECT_THAT(software.SubKeys(), ElementsAre(L"Quillbeacon"));
}

// A null name and an empty name both address the key's default value, which does not exist until
// it is written.
TEST_F(RegistryTest, DefaultValueIsTheNullOrEmptyName) {
  Key key(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\WAB\\DLLPath");
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(key.Get(nullptr, type, data), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(key.Set(nullptr, REG_EXPAND_SZ, Utf16(u"%ProgramFiles%\\wab32.dll")), ERROR_SUCCESS);
  ASSERT_EQ(key.Get(L"", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(data, Utf16(u"%ProgramFiles%\\wab32.dll"));
  EXPECT_EQ(RegDeleteValueW(key.get(), L""), ERROR_SUCCESS);
  EXPECT_EQ(key.Get(nullptr, type, data), ERROR_FILE_NOT_FOUND);
}

// Creating a key also makes the missing keys above it. The same path again, in other case and with
// a trailing backslash, opens that key and reports REG_OPENED_EXISTING_KEY.
TEST_F(RegistryTest, CreateMakesIntermediateKeysAndEnumerationIsOrdered) {
  DWORD disposition = 0;
  HKEY created{};
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Installer\\Products\\b", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(created);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"software\\microsoft\\installer\\products\\B\\", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(created);

  Key products(HKEY_CURRENT_USER, L"Software\\Microsoft\\Installer\\Products");
  for (const wchar_t* name : {L"C", L"a", L"\U0001D11E"})
    Key(products.get(), name);
  // Subkeys come in case-insensitive order, a, b, then C, and the character from outside the basic
  // plane comes last.
  EXPECT_THAT(products.SubKeys(), ElementsAre(L"a", L"b", L"C", L"\U0001D11E"));

  DWORD sub_keys = 0;
  DWORD longest = 0;
  // Starts at 9, so the 0 checked below must have been written by the call.
  DWORD values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(products.get(), &sub_keys, &longest, &values), ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 4u);
  EXPECT_EQ(longest, 2u);  // the surrogate pair
  EXPECT_EQ(values, 0u);

  std::wstring name;
  // Index 4 is one past the last of the four subkeys.
  EXPECT_EQ(RegEnumKeyExW(products.get(), 4, name), ERROR_NO_MORE_ITEMS);
}

// An empty name between two backslashes and a leading backslash are both refused as bad paths. A
// handle value that no open returned answers ERROR_INVALID_HANDLE, for open and close alike.
TEST_F(RegistryTest, BadPathsAreRefused) {
  HKEY key{};
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\\\Quillbeacon", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"\\Software", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY{0x1234}, L"Software", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY{0x1234}), ERROR_INVALID_HANDLE);
}

// A key name may have 255 UTF-16 units, and the limit also holds when the long name sits in the
// middle of a path. 128 characters from outside the basic plane count as 256 units and are
// refused. Value names allow 16383 units and refuse 16384.
TEST_F(RegistryTest, NamesAreLimitedAsOnWindows) {
  const std::wstring key_255(255, L'k');
  const std::wstring key_256(256, L'k');
  std::wstring wide_256;  // 128 characters, 256 UTF-16 units
  for (int i = 0; i < 128; ++i)
    wide_256 += L'\U0001F600';
  struct Case {
    std::wstring name;
    LSTATUS status;
  };
  const Case key_cases[] = {{key_255, ERROR_SUCCESS},
                            {key_256, ERROR_INVALID_PARAMETER},
                            {wide_256, ERROR_INVALID_PARAMETER},
                            {L"Software\\" + key_256 + L"\\Below", ERROR_INVALID_PARAMETER}};
  for (const Case& c : key_cases) {
    SCOPED_TRACE(c.name.size());
    // Creating and opening refuse the same names with the same status.
    EXPECT_EQ(Key(HKEY_CURRENT_USER, c.name.c_str()).status(), c.status);
    EXPECT_EQ(Key(HKEY_CURRENT_USER, c.name.c_str(), KEY_READ, false).status(), c.status);
  }
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon");
  const Case value_cases[] = {{std::wstring(16383, L'v'), ERROR_SUCCESS},
                              {std::wstring(16384, L'v'), ERROR_INVALID_PARAMETER}};
  for (const Case& c : value_cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(key.Set(c.name.c_str(), REG_DWORD, {1, 0, 0, 0}), c.status);
  }
  // Only the value with the 16383-unit name was stored.
  EXPECT_EQ(key.Values().size(), 1u);
}

// A key 200 levels down, each name 200 characters: the store grows with the names, not with
// the square of the depth.
TEST_F(RegistryTest, ADeepKeyCostsItsNamesOnly) {
  // Each name has 200 characters, so the path is 200 names joined by 199 backslashes, 40199
  // characters in all. Storing the whole path with every key would take about 201×200×201/2,
  // roughly 4 million characters, far over the 1 MiB bound; the names alone come to about 40000.
  const std::wstring name(200, L'n');
  std::wstring path = name;
  for (int i = 1; i < 200; ++i)
    path += L"\\" + name;
  Key deep(HKEY_CURRENT_USER, path.c_str());
  ASSERT_EQ(deep.status(), ERROR_SUCCESS);
  ASSERT_EQ(deep.Set(L"v", REG_DWORD, {7, 0, 0, 0}), ERROR_SUCCESS);
  std::uintmax_t bytes = 0;
  // Sums the size of every file in the store folder, whichever files the store keeps there.
  for (const auto& entry : std::filesystem::directory_iterator(Folder()))
    bytes += entry.file_size();
  EXPECT_LT(bytes, 1u << 20);
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(Key(HKEY_CURRENT_USER, path.c_str(), KEY_READ, false).Get(L"v", type, data),
            ERROR_SUCCESS);
  // Deleting the top key removes all 200 levels. An empty path opens the hive's root, which then
  // has no subkeys.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, name.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"", KEY_READ, false).SubKeys().size(), 0u);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelowAndNothingBeside) {
  // Plugins2 shares the prefix of Plugins, so its survival shows that deleting a tree does not
  // match keys by string prefix.
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins\\Outlook\\Deep");
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins2").Set(L"Keep", REG_DWORD, {1, 0, 0, 0});
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins").Set(L"mode", REG_DWORD, {1, 0, 0, 0});
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins\\Outlook").Set(L"x", REG_SZ, Utf16(u"x"));

  // A key with sub-keys is not deleted by the plain form.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins"),
            ERROR_ACCESS_DENIED);
  // The tree delete matches the path without regard to case and removes Plugins together with
  // Outlook, Deep and their values.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"software\\quillbeacon\\plugins"), ERROR_SUCCESS);

  Key quillbeacon(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false);
  EXPECT_THAT(quillbeacon.SubKeys(), ElementsAre(L"Plugins2"));
  EXPECT_EQ(
      Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins\\Outlook", KEY_READ, false).status(),
      ERROR_FILE_NOT_FOUND);
  // Recreated, the key has none of its old values.
  Key plugins(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins");
  // The Key above recreated Plugins, and it holds none of the old mode value.
  EXPECT_TRUE(plugins.Values().empty());

  // With no subkeys left, the plain delete succeeds.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins"), ERROR_SUCCESS);
  // Deleting the contents of a key keeps the key itself.
  EXPECT_EQ(RegDeleteTreeW(quillbeacon.get(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(quillbeacon.SubKeys().empty());
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false).status(),
            ERROR_SUCCESS);
}

// The handle stays open after an ancestor's tree is deleted, and writing or reading through it
// then answers ERROR_KEY_DELETED.
TEST_F(RegistryTest, HandleOfADeletedKeyAnswersKeyDeleted) {
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon");
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software"), ERROR_SUCCESS);
  EXPECT_EQ(key.Set(L"Email", REG_SZ, Utf16(u"x")), ERROR_KEY_DELETED);
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(key.Get(L"Email", type, data), ERROR_KEY_DELETED);
}

// Rights come from the access asked for at open: a KEY_READ handle cannot set or delete a value,
// and a KEY_WRITE handle cannot read one. RegSetKeyAccessDenied marks a key so that opening it,
// whether for reading or through create, is refused until the mark is cleared.
TEST_F(RegistryTest, AccessRightsAreChecked) {
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon").Set(L"Email", REG_SZ, Utf16(u"x"));
  Key reader(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false);
  EXPECT_EQ(reader.Set(L"Email", REG_SZ, Utf16(u"y")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(reader.get(), L"Email"), ERROR_ACCESS_DENIED);
  Key writer(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_WRITE, false);
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(writer.Get(L"Email", type, data), ERROR_ACCESS_DENIED);

  ASSERT_EQ(RegSetKeyAccessDenied(HKEY_CURRENT_USER, L"Software\\Quillbeacon", true),
            ERROR_SUCCESS);
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false).status(),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon").status(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegSetKeyAccessDenied(HKEY_CURRENT_USER, L"Software\\Quillbeacon", false),
            ERROR_SUCCESS);
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false).status(),
            ERROR_SUCCESS);
}

// Writing under the user hive creates the store but no classes keys. The classes root therefore
// reports zero subkeys, zero name length and zero values, and the counters start at 9 so each zero
// comes from the call.
TEST_F(RegistryTest, AClassesRootNothingWasWrittenUnderIsEmpty) {
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon");  // the store exists, its classes do not
  DWORD sub_keys = 9, longest = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(HKEY_CLASSES_ROOT, &sub_keys, &longest, &values), ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 0u);
  EXPECT_EQ(longest, 0u);
  EXPECT_EQ(values, 0u);
  std::wstring name;
  EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name), ERROR_NO_MORE_ITEMS);
}

// The classes root looks names up, without regard to case, in the user's Software\Classes and in
// the machine's. A key found only on the machine's side is read there, a key on both sides answers
// with the user's value, and a key created through the classes root lands on the user's side.
TEST_F(RegistryTest, ClassesRootViewsUserThenMachineClasses) {
  Key(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Outlook.Application")
      .Set(nullptr, REG_SZ, Utf16(u"machine"));
  Key(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Shared").Set(nullptr, REG_SZ, Utf16(u"machine"));
  Key(HKEY_CURRENT_USER, L"Software\\Classes\\Shared").Set(nullptr, REG_SZ, Utf16(u"user"));

  DWORD type = 0;
  Bytes data;
  Key machine_only(HKEY_CLASSES_ROOT, L"outlook.application", KEY_READ, false);
  ASSERT_EQ(machine_only.Get(nullptr, type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, Utf16(u"machine"));
  Key shared(HKEY_CLASSES_ROOT, L"Shared", KEY_READ, false);
  ASSERT_EQ(shared.Get(nullptr, type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, Utf16(u"user"));

  // A new key goes to the user's side.
  Key(HKEY_CLASSES_ROOT, L"Quillbeacon.Addin\\CLSID").Set(nullptr, REG_SZ, Utf16(u"{id}"));
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Classes\\Quillbeacon.Addin\\CLSID", KEY_READ, false)
                .status(),
            ERROR_SUCCESS);
  EXPECT_EQ(Key(HKEY_CLASSES_ROOT, L"Missing", KEY_READ, false).status(), ERROR_FILE_NOT_FOUND);
}

// After writes to both hives, the store folder is 0700 and each file in it is 0600. At least the
// two hive files must be there, and further files may sit beside them.
TEST_F(RegistryTest, StoreIsPrivate) {
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon").Set(L"Email", REG_SZ, Utf16(u"x"));
  Key(HKEY_LOCAL_MACHINE, L"Software\\Clients\\Mail\\Microsoft Outlook");
  struct stat info {};
  ASSERT_EQ(::stat(Folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    SCOPED_TRACE(entry.path());
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ++files;
  }
  EXPECT_GE(files, 2);
  EXPECT_TRUE(std::filesystem::exists(Folder() / "HKEY_CURRENT_USER.db"));
  EXPECT_TRUE(std::filesystem::exists(Folder() / "HKEY_LOCAL_MACHINE.db"));
}

TEST_F(RegistryTest, DefaultFolderFollowsXdgConfigHome) {
  // An empty QUILLBEACON_REGISTRY_DIR leaves GetRegistryFolder to its default under the home's
  // .config folder, where the first create then makes the user hive's file.
  environment_.Set("QUILLBEACON_REGISTRY_DIR", "");
  EXPECT_EQ(GetRegistryFolder(), environment_.home() / ".config" / "Quillbeacon" / "registry");
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon");
  EXPECT_TRUE(std::filesystem::exists(GetRegistryFolder() / "HKEY_CURRENT_USER.db"));
}

// A plain file where the store folder belongs makes both creating and opening answer
// ERROR_CANTOPEN.
TEST_F(RegistryTest, FileInPlaceOfTheFolderFails) {
  Testing::WriteFile(Folder(), "not a folder");
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon").status(), ERROR_CANTOPEN);
  HKEY key{};
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key), ERROR_CANTOPEN);
}

// A store as the earlier layout wrote it: every key with its whole folded path and its
// parent's, values by their key's path.
void WriteEarlierLayoutStore(const std::filesystem::path& file, const char* extra_sql = "") {
  // sqlite3_open creates the file but not the folders above it, so those are made first.
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Each key is a row keyed by its whole case-folded path and naming its parent's folded path; the
  // root has the empty path and no parent. Values are keyed by their key's folded path and their
  // folded name, with the spelled name kept beside them. Closed has denied set, which the upgrade
  // must keep as a refused open. extra_sql is appended to add rows.
  const std::string sql =
      "CREATE TABLE keys(folded TEXT PRIMARY KEY, name TEXT NOT NULL, parent TEXT,"
      "  denied INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX keys_by_parent ON keys(parent, folded);"
      "CREATE TABLE vals(key TEXT NOT NULL, folded TEXT NOT NULL, name TEXT NOT NULL,"
      "  type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, folded));"
      "INSERT INTO keys VALUES('', '', NULL, 0);"
      "INSERT INTO keys VALUES('software', 'Software', '', 0);"
      "INSERT INTO keys VALUES('software\\quillbeacon', 'QuillBeacon', 'software', 0);"
      "INSERT INTO keys VALUES('software\\quillbeacon\\plugins', 'Plugins',"
      "  'software\\quillbeacon', 0);"
      "INSERT INTO keys VALUES('software\\closed', 'Closed', 'software', 1);"
      "INSERT INTO vals VALUES('software\\quillbeacon', 'email', 'Email', 1, X'610062000000');"
      "INSERT INTO vals VALUES('software\\quillbeacon', '', '', 3, X'0102');"
      "INSERT INTO vals VALUES('software\\quillbeacon\\plugins', 'mode', 'Mode', 4, X'01000000');"
      "INSERT INTO vals VALUES('software\\quillbeacon', 'count', 'Count', 4, X'2A000000');" +
      std::string(extra_sql);
  // sqlite3_exec runs every statement in the string in turn.
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Lists the database's table names in name order, to see which tables the store holds after the
// code under test has opened it.
std::vector<std::string> TablesOf(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::vector<std::string> tables;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1,
                     &query, nullptr);
  while (sqlite3_step(query) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
  sqlite3_finalize(query);
  sqlite3_close(db);
  return tables;
}

// Opening the user hive written in the earlier layout converts it to the reg_keys and reg_values
// tables, keeping every key, value, spelling and denied mark.
TEST_F(RegistryTest, AStoreOfTheEarlierLayoutIsUpgradedInPlace) {
  const auto file = Folder() / "HKEY_CURRENT_USER.db";
  WriteEarlierLayoutStore(file);

  Key key(HKEY_CURRENT_USER, L"software\\quillbeacon", KEY_READ, false);
  ASSERT_EQ(key.status(), ERROR_SUCCESS);
  EXPECT_THAT(key.Values(), ElementsAre(L"Email", L"", L"Count"));  // the order they came in
  DWORD type = 0;
  Bytes data;
  // EMAIL finds the row stored under the folded name email, whose kept spelling is Email.
  ASSERT_EQ(key.Get(L"EMAIL", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, Utf16(u"ab"));
  EXPECT_THAT(key.SubKeys(), ElementsAre(L"Plugins"));
  ASSERT_EQ(Key(key.get(), L"Plugins", KEY_READ, false).Get(L"mode", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
  // Subkeys list in case-insensitive order with their stored spellings, so Closed comes before
  // QuillBeacon.
  EXPECT_THAT(Key(HKEY_CURRENT_USER, L"Software", KEY_READ, false).SubKeys(),
              ElementsAre(L"Closed", L"QuillBeacon"));
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Closed", KEY_READ, false).status(),
            ERROR_ACCESS_DENIED);
  // Only the new tables remain; the earlier keys and vals tables are gone.
  EXPECT_THAT(TablesOf(file), ElementsAre("reg_keys", "reg_values"));

  // Another process reads the upgraded store.
  const auto run = Testing::Run({kReg, "query", "HKCU\\Software\\QuillBeacon", "/v", "Count"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.output, HasSubstr("    Count    REG_DWORD    0x2a\n"));
}

// Runs the SQL on the store file as another program would.
void RunOn(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A damaged store answers its damage once; it is then set aside whole, with a log line, and the
// next call works on a fresh store.
TEST_F(RegistryTest, ADamagedStoreIsSetAsideAndAFreshOneStarted) {
  // Captures the store's log lines, so the setting-aside message can be checked.
  Testing::LogCapture log;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& file)> damage;
  };
  const Case cases[] = {
      {"not a database",
       [](const auto& file) { Testing::WriteFile(file, std::string(4096, 'x')); }},
      {"tables overwritten",
       [](const auto& file) {
         // The tool creates the store with a value in it, so the file has bytes past the first
         // 4096 to damage.
         ASSERT_EQ(Testing::Run({kReg, "add", "HKCU\\Software\\Quillbeacon", "/v", "x", "/d", "y"})
                       .exit_code,
                   0);
         // Everything into the file itself, so that damaging its pages damages the tables.
         RunOn(file, "PRAGMA wal_checkpoint(TRUNCATE)");
         const std::string whole = Testing::ReadFile(file);
         ASSERT_GT(whole.size(), 4096u);
         // Keeps the first 4096 bytes, which hold the file's header, and overwrites the rest. The
         // file still starts like a database, but its tables cannot be read.
         Testing::WriteFile(file, whole.substr(0, 4096) + std::string(whole.size() - 4096, 'Z'));
       }},
      {"an earlier layout that does not hold together",
       [](const auto& file) {
         // Writes an earlier-layout store that holds a key whose parent row does not exist.
         WriteEarlierLayoutStore(file,
                                 "INSERT INTO keys VALUES('lost\\child', 'Child', 'lost', 0);");
         // Written ahead already, as the store's own open would make it.
         RunOn(file, "PRAGMA journal_mode=WAL");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder of its own: the process keeps the store it opened.
    const auto folder = environment_.home() / ("Rejestr 登録 " + std::to_string(++n));
    environment_.Set("QUILLBEACON_REGISTRY_DIR", folder.string());
    const auto file = folder / "HKEY_CURRENT_USER.db";
    std::filesystem::create_directories(folder);
    c.damage(file);
    // The damaged bytes are saved before the first open, to compare with the copy set aside.
    const std::string damaged = Testing::ReadFile(file);

    // The first open answers ERROR_REGISTRY_CORRUPT, moves the whole file to the .damaged name and
    // logs the move.
    EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software", KEY_READ, false).status(),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(Testing::ReadFile(folder / "HKEY_CURRENT_USER.db.damaged"), damaged);
    EXPECT_TRUE(log.Contains("The registry store " + file.string() +
                             " is damaged: it was set aside as " + file.string() + ".damaged"));
    // The next create starts a fresh store with the new tables. Writing to it leaves the set-aside
    // copy as it was.
    Key fresh(HKEY_CURRENT_USER, L"Software\\Quillbeacon");
    ASSERT_EQ(fresh.status(), ERROR_SUCCESS);
    EXPECT_EQ(fresh.Set(L"Email", REG_SZ, Utf16(u"a@b")), ERROR_SUCCESS);
    EXPECT_THAT(TablesOf(file), ElementsAre("reg_keys", "reg_values"));
    EXPECT_EQ(Testing::ReadFile(folder / "HKEY_CURRENT_USER.db.damaged"), damaged);
  }
}

// What an earlier damage left aside is kept when the store is damaged again.
TEST_F(RegistryTest, ASecondDamagedStoreIsSetAsideBesideTheFirst) {
  // A .damaged file already exists, so the newly damaged store goes to .damaged-2. The open after
  // the error then works on a fresh store.
  std::filesystem::create_directories(Folder());
  Testing::WriteFile(Folder() / "HKEY_CURRENT_USER.db.damaged", "the first");
  Testing::WriteFile(Folder() / "HKEY_CURRENT_USER.db", std::string(4096, 'x'));
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software").status(), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(Testing::ReadFile(Folder() / "HKEY_CURRENT_USER.db.damaged"), "the first");
  EXPECT_EQ(Testing::ReadFile(Folder() / "HKEY_CURRENT_USER.db.damaged-2"), std::string(4096, 'x'));
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software").status(), ERROR_SUCCESS);
}

// Another process in the middle of a write when this one first opens the store: reading it
// does not wait for that writer, nor fail on it.
TEST_F(RegistryTest, AStoreWhoseWriteLockIsHeldElsewhereIsReadAtOnce) {
  // The tool makes the store and writes a@b, so the store exists before this process opens it.
  ASSERT_EQ(Testing::Run({kReg, "add", "HKCU\\Software\\Quillbeacon", "/v", "Email", "/d", "a@b"})
                .exit_code,
            0);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((Folder() / "HKEY_CURRENT_USER.db").c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once and holds it until the rollback below, while this
  // process opens the store and reads.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(
      Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false).Get(L"Email", type, data),
      ERROR_SUCCESS);
  EXPECT_EQ(data, Utf16(u"a@b"));

  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

// A hive that cannot be read is an error for the tool, not an empty listing.
TEST_F(RegistryTest, RegQueryOfADamagedHiveFails) {
  const auto file = Folder() / "HKEY_CURRENT_USER.db";
  ASSERT_EQ(
      Testing::Run({kReg, "add", "HKCU\\Software\\Quillbeacon", "/v", "x", "/d", "y"}).exit_code,
      0);
  // A query of the intact hive succeeds, so the failures below come from the damage alone.
  ASSERT_EQ(Testing::Run({kReg, "query", "HKCU"}).exit_code, 0);
  {
    // Everything into the file itself, so that damaging its pages damages the tables.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // A TRUNCATE checkpoint copies the write-ahead log into the file and empties the log.
    // Switching the journal mode to DELETE leaves no log file to supply pages, so damage to the
    // file is damage to the tables.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string whole = Testing::ReadFile(file);
  ASSERT_GT(whole.size(), 4096u);
  // The first damage keeps the first 4096 bytes and overwrites the rest. The second replaces the
  // whole file with bytes that are not a database.
  const std::pair<const char*, std::string> damages[] = {
      {"tables overwritten", whole.substr(0, 4096) + std::string(whole.size() - 4096, '\x5A')},
      {"not a database", std::string(8192, 'x')},
  };
  for (const auto& [what, bytes] : damages) {
    SCOPED_TRACE(what);
    Testing::WriteFile(file, bytes);
    const auto run = Testing::Run({kReg, "query", "HKCU"});
    // A hive the tool cannot read gives exit code 1 rather than 0 with an empty listing.
    EXPECT_EQ(run.exit_code, 1);
  }
}

// --- other processes -----------------------------------------------------------------------

TEST_F(RegistryTest, ValueWrittenByAnotherProcessIsReadHere) {
  // The tool writes a string, a REG_DWORD given in hex and, with /ve, a REG_BINARY default value
  // given as hex digits. This process then reads them back.
  auto run = Testing::Run({kReg, "add", "HKCU\\Software\\Quillbeacon", "/v", "ButtonPluginPath",
                           "/t", "REG_SZ", "/d", "/opt/Quillbeacon/plugin.so", "/f"});
  ASSERT_EQ(run.exit_code, 0);
  run = Testing::Run(
      {kReg, "add", "HKLM\\Software\\Test", "/v", "Count", "/t", "REG_DWORD", "/d", "0x10"});
  ASSERT_EQ(run.exit_code, 0);
  run =
      Testing::Run({kReg, "add", "HKLM\\Software\\Test", "/ve", "/t", "REG_BINARY", "/d", "00ff"});
  ASSERT_EQ(run.exit_code, 0);

  DWORD type = 0;
  Bytes data;
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false);
  ASSERT_EQ(key.Get(L"ButtonPluginPath", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, Utf16(u"/opt/Quillbeacon/plugin.so"));
  Key test(HKEY_LOCAL_MACHINE, L"Software\\Test", KEY_READ, false);
  ASSERT_EQ(test.Get(L"Count", type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // 0x10 as a DWORD is stored low byte first, as the bytes 0x10, 0, 0, 0.
  EXPECT_EQ(data, (Bytes{0x10, 0, 0, 0}));
  ASSERT_EQ(test.Get(nullptr, type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  // The hex digits 00ff become the two bytes 0x00 and 0xFF.
  EXPECT_EQ(data, (Bytes{0x00, 0xFF}));
}

TEST_F(RegistryTest, ValueWrittenHereIsReadByAnotherProcess) {
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon");
  // Writes a string with a character outside ASCII, a DWORD and a subkey, for the tool to read
  // from another process.
  ASSERT_EQ(key.Set(L"Email", REG_SZ, Utf16(u"s\u00f6meone@example.com")), ERROR_SUCCESS);
  ASSERT_EQ(key.Set(L"Count", REG_DWORD, {0x2A, 0, 0, 0}), ERROR_SUCCESS);
  Key(key.get(), L"Plugins");

  // Asked with other spellings, the tool still finds the value and prints its name as spelled
  // after /v. A query of the whole key prints the stored spellings, the DWORD in hex and the
  // subkey's full path.
  auto run = Testing::Run({kReg, "query", "HKCU\\SOFTWARE\\quillbeacon", "/v", "email"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.output, HasSubstr("    email    REG_SZ    s\xc3\xb6meone@example.com\n"));

  run = Testing::Run({kReg, "query", "HKCU\\Software\\Quillbeacon"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.output, HasSubstr("    Email    REG_SZ    s\xc3\xb6meone@example.com\n"));
  EXPECT_THAT(run.output, HasSubstr("    Count    REG_DWORD    0x2a\n"));
  EXPECT_THAT(run.output, HasSubstr("HKCU\\Software\\Quillbeacon\\Plugins\n"));
}

TEST_F(RegistryTest, RegToolDeletesAndReportsFailures) {
  Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins").Set(L"mode", REG_DWORD, {1, 0, 0, 0});
  // Deleting a value with /v leaves the key in place, and a query for that value then exits with
  // 1.
  EXPECT_EQ(Testing::Run({kReg, "delete", "HKCU\\Software\\Quillbeacon\\Plugins", "/v", "mode"})
                .exit_code,
            0);
  EXPECT_EQ(
      Testing::Run({kReg, "query", "HKCU\\Software\\Quillbeacon\\Plugins", "/v", "mode"}).exit_code,
      1);
  // delete of a key with /f removes the key along with its Plugins subkey.
  EXPECT_EQ(Testing::Run({kReg, "delete", "HKCU\\Software\\Quillbeacon", "/f"}).exit_code, 0);
  EXPECT_EQ(Key(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_READ, false).status(),
            ERROR_FILE_NOT_FOUND);

  // Each bad call exits with 1: an unknown hive, a DWORD of 4294967296 (one more than 32 bits
  // hold), a character that is not a hex digit, an unknown verb, and deleting a whole hive.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{kReg, "add", "HKXX\\Software"},
        {kReg, "add", "HKCU\\Software", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"},
        {kReg, "add", "HKCU\\Software", "/v", "x", "/t", "REG_BINARY", "/d", "0g"},
        {kReg, "frobnicate", "HKCU\\Software"},
        {kReg, "delete", "HKCU"}}) {
    EXPECT_EQ(Testing::Run(bad).exit_code, 1) << bad[1] << " " << bad[2];
  }
}

TEST_F(RegistryTest, ConcurrentWritersFromManyProcessesLoseNothing) {
  // Twelve child processes each add their own value to one shared key. All are started before the
  // first is waited on, so their writes can overlap.
  constexpr int kWriters = 12;
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        kReg, "add", "HKCU\\Software\\Quillbeacon\\Shared", "/v", "value" + std::to_string(i), "/t",
        "REG_DWORD", "/d", std::to_string(i)}));
  }
  for (auto& writer : writers) {
    // Each child's input is closed, then the test waits up to 30 scaled seconds for it to exit,
    // and it must exit with 0.
    writer->CloseInput();
    EXPECT_EQ(writer->Wait(Testing::Scaled(std::chrono::seconds(30))), 0);
  }
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Shared", KEY_READ, false);
  ASSERT_EQ(key.status(), ERROR_SUCCESS);
  for (int i = 0; i < kWriters; ++i) {
    const std::wstring name = L"value" + std::to_wstring(i);
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(key.Get(name.c_str(), type, data), ERROR_SUCCESS) << i;
    // Value i holds i as a DWORD, low byte first.
    EXPECT_EQ(data, (Bytes{static_cast<BYTE>(i), 0, 0, 0}));
  }
}

TEST_F(RegistryTest, ThreadsOfOneProcessShareTheStore) {
  Testing::Watchdog watchdog("the writer threads");
  constexpr int kThreads = 4;
  constexpr int kValues = 20;
  // The promise is a start gate. Each thread waits on the shared future, so all four begin writing
  // together once set_value runs.
  std::promise<void> go;
  const std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      start.wait();
      for (int i = 0; i < kValues; ++i) {
        // A handle of its own each time, on a key the other threads write too.
        Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Shared");
        ASSERT_EQ(key.status(), ERROR_SUCCESS);
        // Names run from t0-0 to t3-19 and are unique per thread and round, so 4 × 20 = 80 values
        // must be there at the end.
        const std::wstring name = L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i);
        const Bytes data{static_cast<BYTE>(t), static_cast<BYTE>(i), 0, 0};
        ASSERT_EQ(key.Set(name.c_str(), REG_DWORD, data), ERROR_SUCCESS);
        DWORD type = 0;
        Bytes read;
        ASSERT_EQ(key.Get(name.c_str(), type, read), ERROR_SUCCESS);
        EXPECT_EQ(read, data);
      }
    });
  }
  go.set_value();
  for (auto& writer : writers)
    writer.join();
  Key key(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Shared", KEY_READ, false);
  EXPECT_EQ(key.Values().size(), static_cast<std::size_t>(kThreads * kValues));
}

}  // namespace
}  // namespace Quillbeacon::Platform
