// The address-book library the project builds, loaded and opened as a program does.
#include "Platform/Wab/Wab.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Helpers/ContactStores.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/Registry/Registry.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

class WabTest : public ::testing::Test {
 protected:
  // open_ is null when the library or its WABOpen export cannot be found;
  // OpensTheStoreTheRegistryNames asserts against that before calling through it.
  WabTest() : module_(LoadLibrary(WAB_LIBRARY)) {
    open_ = reinterpret_cast<LPWABOPEN>(GetProcAddress(module_, "WABOpen"));
  }
  // Members are destroyed after the destructor body, so the temporary home outlives the loaded
  // library.
  ~WabTest() override { FreeLibrary(module_); }

  // The e-mail addresses of the book's entries, in order, each entry's joined by "|"; or the
  // failure of WABOpen as "failed <result>".
  std::vector<std::string> Entries(WAB_PARAM* parameters = nullptr) {
    IAddrBook* book = nullptr;
    IWABObject* wab = nullptr;
    // The last argument must be zero: NoStoreIsAnEmptyBookAndADamagedOneFailsToOpen shows that 1
    // is refused with MAPI_E_INVALID_PARAMETER.
    const HRESULT result = open_(&book, &wab, parameters, 0);
    if (FAILED(result)) {
      // A failed open must leave both out-pointers null, so there is nothing to release on this
      // path.
      EXPECT_EQ(book, nullptr);
      EXPECT_EQ(wab, nullptr);
      return {"failed " + std::to_string(result)};
    }
    std::vector<std::string> entries;
    ULONG size = 0;
    ENTRYID* id = nullptr;
    // The library allocates the personal address book's entry ID, so it is returned through
    // wab->FreeBuffer once OpenEntry has used it.
    EXPECT_EQ(book->GetPAB(&size, &id), S_OK);
    IUnknown* opened = nullptr;
    ULONG type = 0;
    EXPECT_EQ(book->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type, &opened), S_OK);
    wab->FreeBuffer(id);
    auto* container = static_cast<IMAPIContainer*>(opened);
    IMAPITable* table = nullptr;
    // MAPI_UNICODE asks for wide strings, which is why the column read below uses the _W tag.
    EXPECT_EQ(container->GetContentsTable(MAPI_UNICODE, &table), S_OK);
    container->Release();
    void* memory = nullptr;
    // Room for a tag array of one column, taken from the WAB allocator so that FreeBuffer can
    // return it after SetColumns.
    EXPECT_EQ(wab->AllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(1)), &memory), S_OK);
    auto* columns = static_cast<SPropTagArray*>(memory);
    columns->cValues = 1;
    columns->aulPropTag[0] = PR_CONTACT_EMAIL_ADDRESSES_W;
    EXPECT_EQ(table->SetColumns(columns, 0), S_OK);
    wab->FreeBuffer(columns);
    SRowSet* rows = nullptr;
    // At most 100 rows are read; the books written by these tests hold two entries or fewer.
    EXPECT_EQ(table->QueryRows(100, 0, &rows), S_OK);
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SPropValue& value = rows->aRow[i].lpProps[0];
      std::string entry;
      // An entry without addresses comes back under another tag and yields an empty string, as the
      // "No E-mail" entry does.
      if (value.ulPropTag == PR_CONTACT_EMAIL_ADDRESSES_W) {
        for (ULONG k = 0; k < value.Value.MVszW.cValues; ++k)
          entry += (k ? "|" : "") + ToUtf8(value.Value.MVszW.lppszW[k]);
      }
      entries.push_back(entry);
      // Each row's property array is freed on its own, and the row set itself afterwards.
      wab->FreeBuffer(rows->aRow[i].lpProps);
    }
    wab->FreeBuffer(rows);
    table->Release();
    book->Release();
    wab->Release();
    return entries;
  }

  fs::path Store(const std::string& name, const std::string& text) {
    const fs::path store = environment_.home() / name;
    Testing::WriteFile(store, text);
    return store;
  }

  // Declared first, so the temporary home exists before the constructor loads the library.
  Testing::TempEnvironment environment_;
  HMODULE module_;
  LPWABOPEN open_ = nullptr;
};

TEST_F(WabTest, OpensTheStoreTheRegistryNames) {
  ASSERT_NE(open_, nullptr);
  Testing::SetAddressBookStore(Store("Åsa.wab", R"({"entries": [
      {"PR_CONTACT_ADDRTYPES": ["SMTP"], "PR_CONTACT_EMAIL_ADDRESSES": ["åsa@example.se"]},
      {"PR_DISPLAY_NAME": "No E-mail"}]})"));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"åsa@example.se", ""}));

  // A store named with an environment variable.
  environment_.Set("QB_BOOKS", environment_.home().string());
  Store("other.wab", R"({"entries": [{"PR_CONTACT_EMAIL_ADDRESSES": ["a@x.org", "b@x.org"]}]})");
  const std::string expandable = "%QB_BOOKS%/other.wab";
  // UTF-16LE text plus two zero bytes for the wide terminator; the size passed to RegSetValueExW
  // counts them.
  const std::string bytes = ToUtf16Le(FromUtf8(expandable)) + std::string(2, '\0');
  HKEY key{};
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kWabFileKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetValueExW(key, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                     static_cast<DWORD>(bytes.size())),
      ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a@x.org|b@x.org"}));

  // Parameters that name a file open that one instead.
  const std::string named = Store("named.wab", R"({"entries": [{}]})").string();
  // In order: the structure's size, no window, the file name, no flags.
  WAB_PARAM parameters{sizeof(WAB_PARAM), nullptr, named.c_str(), 0};
  EXPECT_EQ(Entries(&parameters), (std::vector<std::string>{""}));
}

TEST_F(WabTest, NoStoreIsAnEmptyBookAndADamagedOneFailsToOpen) {
  // With no store set, the open succeeds with an empty book instead of failing; a path to a
  // missing file does the same.
  EXPECT_TRUE(Entries().empty());
  Testing::SetAddressBookStore(environment_.home() / "nothing.wab");
  EXPECT_TRUE(Entries().empty());
  // Truncated JSON makes the open itself fail with MAPI_E_CORRUPT_DATA.
  Testing::SetAddressBookStore(Store("damaged.wab", R"({"entries": [)"));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"failed " + std::to_string(MAPI_E_CORRUPT_DATA)}));
  IAddrBook* book = nullptr;
  IWABObject* wab = nullptr;
  EXPECT_EQ(open_(&book, &wab, nullptr, 1), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(open_(nullptr, &wab, nullptr, 0), MAPI_E_INVALID_PARAMETER);
}

TEST_F(WabTest, ExportsOnlyWABOpen) {
  // What the library is built on stays its own: a program's MAPI is not replaced by it.
  EXPECT_EQ(GetProcAddress(module_, "_ZN11Quillbeacon8Platform18MAPIAllocateBufferEjPPv"), nullptr);
  EXPECT_NE(GetProcAddress(module_, "WABOpen"), nullptr);
}

}  // namespace
}  // namespace Quillbeacon::Platform
