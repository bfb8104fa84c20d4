// The address-book source (WindowsAddressBookNamesifter.cpp) against the address-book library the
// project builds, loaded from the registry's path as the importer loads it.
#include <gtest/gtest.h>

#include <string>

#include "Helpers/ContactStores.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/RegistryKey.h"
#include "Namesifter/WindowsAddressBookNamesifter.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace Platform;

const fs::path kLibrary = WAB_LIBRARY;
// A shared library without WABOpen.
const fs::path kOtherLibrary = OTHER_LIBRARY;
// The library over a store that records how its table is read.
const fs::path kRecordingLibrary = RECORDING_WAB_LIBRARY;

template <typename Call>
std::pair<std::string, std::int32_t> Raised(Call call) {
  try {
    call();
  } catch (const Exception& exception) {
    return {exception.what(), exception.code()};
  }
  return {"nothing raised", 0};
}

void WriteLibraryValue(DWORD type, const std::wstring& text) {
  RegistryKey key;
  key.CreateKey(HKEY_LOCAL_MACHINE, kWabDllPathKey, KEY_WRITE);
  const std::string bytes = ToUtf16Le(text) + std::string(2, '\0');
  ASSERT_EQ(
      RegSetValueExW(key.handle(), nullptr, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                     static_cast<DWORD>(bytes.size())),
      ERROR_SUCCESS);
}

class WabSourceTest : public ::testing::Test {
 protected:
  std::wstring Load() {
    json::Array contacts;
    ContactList list(contacts);
    WindowsAddressBookNamesifter().Load({}, L"", list);
    return json::ToString(contacts);
  }

  void Store(const std::string& text) {
    const fs::path store = environment_.home() / "Адреса" / "book.wab";
    fs::create_directories(store.parent_path());
    Testing::WriteFile(store, text);
    Testing::SetAddressBookStore(store);
  }

  Testing::TempEnvironment environment_;
};

TEST_F(WabSourceTest, TheLibraryPathIsExpandedOnlyWhenStoredExpandable) {
  environment_.Set("WAB_TEST_FOLDER", "/opt/wåb");
  WriteLibraryValue(REG_EXPAND_SZ, L"%WAB_TEST_FOLDER%/wab32.so");
  EXPECT_EQ(WindowsAddressBookNamesifter::GetDllPath(), L"/opt/w\u00e5b/wab32.so");
  WriteLibraryValue(REG_SZ, L"%WAB_TEST_FOLDER%/wab32.so");
  EXPECT_EQ(WindowsAddressBookNamesifter::GetDllPath(), L"%WAB_TEST_FOLDER%/wab32.so");
}

TEST_F(WabSourceTest, IsOfferedWhereALibraryIsRegistered) {
  // Not registered at all: not offered, and no failure either.
  EXPECT_FALSE(WindowsAddressBookNamesifter().IsInstalled());
  RegistryKey key;
  key.CreateKey(HKEY_LOCAL_MACHINE, kWabDllPathKey, KEY_WRITE);
  EXPECT_FALSE(WindowsAddressBookNamesifter().IsInstalled());
  key.SetStringValue(L"", L"");
  EXPECT_FALSE(WindowsAddressBookNamesifter().IsInstalled());
  key.SetStringValue(L"", L"/nowhere/wab32.so");
  EXPECT_TRUE(WindowsAddressBookNamesifter().IsInstalled());
  // A registration that cannot be read is a failure.
  key.SetDwordValue(L"", 1);
  EXPECT_EQ(Raised([] { WindowsAddressBookNamesifter().IsInstalled(); }),
            std::pair(std::string("Value isn't a REG_SZ or REG_EXPAND_SZ"), 0));
}

TEST_F(WabSourceTest, FailuresToLoadOrOpenRaiseTheirTexts) {
  struct Case {
    fs::path library;
    std::string store;
    std::pair<std::string, std::int32_t> raised;
  };
  const Case cases[] = {
      {environment_.home() / "missing.so", "", {"Couldn't load WAB DLL", 126}},
      {kOtherLibrary, "", {"Couldn't find WABOpen function", 127}},
      {kLibrary, "{\"entries\": [", {"Couldn't open WAB", MAPI_E_CORRUPT_DATA}},
      {kLibrary,
       R"({"entries": {"PR_CONTACT_ADDRTYPES": "SMTP"}})",
       {"Couldn't open WAB", MAPI_E_CORRUPT_DATA}},
  };
  for (const Case& c : cases) {
    Testing::RegisterAddressBookLibrary(c.library);
    Store(c.store);
    EXPECT_EQ(Raised([&] { Load(); }), c.raised) << c.library << " " << c.store;
    EXPECT_FALSE(WindowsAddressBookNamesifter().Initialize({}));
  }
}

TEST_F(WabSourceTest, AMissingStoreIsAnEmptyBook) {
  Testing::RegisterAddressBookLibrary(kLibrary);
  EXPECT_EQ(Load(), L"[]");
  Testing::SetAddressBookStore(environment_.home() / "nothing here.wab");
  EXPECT_EQ(Load(), L"[]");
  EXPECT_TRUE(WindowsAddressBookNamesifter().Initialize({}));
}

// The table is asked for a hundred rows at a time: 205 entries are three batches, and each
// entry is read once.
TEST_F(WabSourceTest, TheTableIsReadAHundredRowsAtATime) {
  std::string entries;
  for (int i = 0; i < 205; ++i) {
    entries += (i ? "," : "") + std::string(R"({"PR_CONTACT_ADDRTYPES": ["SMTP"], )") +
               R"("PR_CONTACT_EMAIL_ADDRESSES": ["z)" + std::to_string(i) + "@example.com\"]}";
  }
  const fs::path store = environment_.home() / "Книга" / "recorded.wab";
  fs::create_directories(store.parent_path());
  Testing::WriteFile(store, R"({"entries": [)" + entries + "]}");
  const fs::path record = environment_.home() / "Книга" / "record.txt";
  environment_.Set("WAB_RECORDED_STORE", store.string());
  environment_.Set("WAB_RECORD", record.string());
  Testing::RegisterAddressBookLibrary(kRecordingLibrary);
  const json::Array contacts = json::Parse(L"{\"c\":" + Load() + L"}")[L"c"].AsArray();
  ASSERT_EQ(contacts.Size(), 205u);
  EXPECT_EQ(contacts[204][L"email"].AsString(), L"z204@example.com");
  EXPECT_EQ(Testing::ReadFile(record), "QueryRows 100 100\nQueryRows 100 100\nQueryRows 100 5\n");
}

TEST_F(WabSourceTest, ReadsEveryEntryInBatchesInOrder) {
  // 205 entries take batches of 100, 100 and 5.
  std::string entries;
  std::wstring expected;
  for (int i = 0; i < 205; ++i) {
    const std::string address = "w" + std::to_string(i) + "@example.com";
    entries += (i ? "," : "") + std::string(R"({"PR_DISPLAY_NAME": "Nº )") + std::to_string(i) +
               R"(", "PR_CONTACT_ADDRTYPES": ["SMTP"], "PR_CONTACT_EMAIL_ADDRESSES": [")" +
               address + "\"]}";
    expected += (i ? L"," : L"") + std::wstring(LR"({"email":")") + FromUtf8(address) +
                LR"(","name":"Nº )" + std::to_wstring(i) + L"\"}";
  }
  Testing::RegisterAddressBookLibrary(kLibrary);
  Store(R"({"entries": [)" + entries + "]}");
  EXPECT_EQ(Load(), L"[" + expected + L"]");
}

}  // namespace
}  // namespace Quillbeacon
