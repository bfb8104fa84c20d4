// The Outlook source (OutlookNamesifter.cpp) and its MAPI helpers (MapiSession.cpp): the table walk
// against a scripted table, the rows it turns into contacts, and the source against the MAPI
// stand-in's stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Helpers/ContactStores.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "Namesifter/MapiSession.h"
#include "Namesifter/OutlookNamesifter.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace Platform;
using ::testing::ElementsAre;

// A table of `count` rows of one PT_LONG column holding the row's index, which answers at most
// `batch_limit` rows a call and holds only `held` rows although it counts `count`. It records
// the batches it answered and where it was sought to.
class ScriptedTable final : public ComObject<IMAPITable> {
 public:
  explicit ScriptedTable(ULONG count) : count(count), held(count) {}

  HRESULT SetColumns(const SPropTagArray*, ULONG) override { return S_OK; }
  HRESULT GetRowCount(ULONG, ULONG* answer) override {
    *answer = count;
    return count_failure;
  }
  HRESULT SeekRow(ULONG bookmark, LONG rows, LONG*) override {
    EXPECT_EQ(bookmark, BOOKMARK_BEGINNING);
    cursor = static_cast<ULONG>(rows);
    seeks.push_back(cursor);
    return seek_failure;
  }
  HRESULT QueryRows(LONG wanted, ULONG, SRowSet** rows) override {
    if (FAILED(query_failure) || no_row_set)
      return query_failure;
    const ULONG n =
        std::min({static_cast<ULONG>(wanted), batch_limit, held - std::min(held, cursor)});
    void* memory = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(n)), &memory);
    auto* set = static_cast<SRowSet*>(memory);
    set->cRows = n;
    for (ULONG i = 0; i < n; ++i) {
      MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&set->aRow[i].lpProps));
      set->aRow[i].cValues = 1;
      set->aRow[i].lpProps[0].ulPropTag = PROP_TAG(PT_LONG, 0x6000);
      set->aRow[i].lpProps[0].Value.l = static_cast<LONG>(cursor + i);
    }
    cursor += n;
    batches.push_back(n);
    *rows = set;
    return S_OK;
  }

  ULONG count;
  ULONG held;
  ULONG batch_limit = 1000;
  HRESULT count_failure = S_OK;
  HRESULT seek_failure = S_OK;
  HRESULT query_failure = S_OK;
  bool no_row_set = false;
  ULONG cursor = 0;
  std::vector<ULONG> batches;
  std::vector<ULONG> seeks;
};

using Table = InterfacePtr<ScriptedTable>;

// The rows the walk visits, by the index each holds.
std::vector<LONG> Walk(ScriptedTable* table) {
  table->AddRef();
  MapiResultTable rows{InterfacePtr<IMAPITable>(table)};
  rows.MoveFirst();
  std::vector<LONG> visited;
  while (rows.MoveNext())
    visited.push_back(rows.CurrentRow().lpProps[0].Value.l);
  return visited;
}

std::vector<LONG> Indexes(LONG count) {
  std::vector<LONG> indexes(static_cast<std::size_t>(count));
  for (LONG i = 0; i < count; ++i)
    indexes[static_cast<std::size_t>(i)] = i;
  return indexes;
}

template <typename Call>
std::pair<std::string, std::int32_t> Raised(Call call) {
  try {
    call();
  } catch (const Exception& exception) {
    return {exception.what(), exception.code()};
  }
  return {"nothing raised", 0};
}

TEST(MapiResultTableTest, ReadsEveryRowOnceInBatchesOfAHundred) {
  struct Case {
    ULONG count;
    std::vector<ULONG> batches;
    std::vector<ULONG> seeks;  // MoveFirst's, then one to each later batch's first row
  };
  const Case cases[] = {
      {250, {100, 100, 50}, {0, 100, 200}},
      {100, {100}, {0}},
      {1, {1}, {0}},
      {0, {}, {0}},
  };
  for (const Case& c : cases) {
    const Table table(new ScriptedTable(c.count));
    EXPECT_EQ(Walk(table.get()), Indexes(static_cast<LONG>(c.count))) << c.count;
    EXPECT_EQ(table->batches, c.batches) << c.count;
    EXPECT_EQ(table->seeks, c.seeks) << c.count;
  }
}

TEST(MapiResultTableTest, AShortBatchIsFollowedFromWhereItEnded) {
  const Table table(new ScriptedTable(150));
  table->batch_limit = 60;
  EXPECT_EQ(Walk(table.get()), Indexes(150));
  EXPECT_THAT(table->batches, ElementsAre(60u, 60u, 30u));
  EXPECT_THAT(table->seeks, ElementsAre(0u, 60u, 120u));
}

TEST(MapiResultTableTest, ATableThatShrankEndsTheWalkAtItsEnd) {
  const Table table(new ScriptedTable(150));
  table->held = 120;
  EXPECT_EQ(Walk(table.get()), Indexes(120));
}

TEST(MapiResultTableTest, FailuresRaiseTheirTexts) {
  constexpr HRESULT kFailure = static_cast<HRESULT>(0x80040115);
  struct Case {
    HRESULT ScriptedTable::*failure;
    std::string text;
  };
  const Case cases[] = {
      {&ScriptedTable::seek_failure, "Couldn't SeekRow"},
      {&ScriptedTable::count_failure, "Couldn't GetRowCount"},
      {&ScriptedTable::query_failure, "QueryRows"},
  };
  for (const Case& c : cases) {
    const Table table(new ScriptedTable(5));
    table.get()->*c.failure = kFailure;
    EXPECT_EQ(Raised([&] { Walk(table.get()); }), std::pair(c.text, kFailure));
  }
  const Table table(new ScriptedTable(5));
  table->no_row_set = true;
  EXPECT_EQ(Raised([&] { Walk(table.get()); }), std::pair(std::string("Error"), 0));
}

// A row of the address book's four columns; an absent value comes with an error tag.
struct AddressRow {
  const wchar_t* smtp;
  const wchar_t* type;
  const wchar_t* email;
  const wchar_t* subject;
};

std::wstring ContactsOf(const AddressRow& c, ULONG columns = 4) {
  const ULONG tags[] = {0x39FE001F, 0x3002001F, 0x3003001F, 0x0E1D001F};
  const wchar_t* texts[] = {c.smtp, c.type, c.email, c.subject};
  std::wstring storage[4];
  SPropValue values[4] = {};
  for (ULONG i = 0; i < 4; ++i) {
    if (texts[i] != nullptr) {
      storage[i] = texts[i];
      values[i].ulPropTag = tags[i];
      values[i].Value.lpszW = storage[i].data();
    } else {
      values[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tags[i]));
      values[i].Value.err = MAPI_E_NOT_FOUND;
    }
  }
  const SRow row{0, columns, values};
  json::Array contacts;
  ContactList list(contacts);
  OutlookNamesifter::AddAddressBookRow(row, list);
  return json::ToString(contacts);
}

TEST(OutlookSourceTest, TurnsAnAddressBookRowIntoAtMostOneContact) {
  struct Case {
    AddressRow row;
    const wchar_t* contacts;
  };
  const Case cases[] = {
      {{L"ann@example.com", L"EX", L"/o=Org/cn=ann", L"Ann"},
       LR"([{"email":"ann@example.com","name":"Ann"}])"},
      {{nullptr, L"smtp", L"bo@example.com", L"Bo"},
       LR"([{"email":"bo@example.com","name":"Bo"}])"},
      {{nullptr, L"SMTP", L"bo@example.com", nullptr}, LR"([{"email":"bo@example.com"}])"},
      {{nullptr, L"EX", L"/o=Org/cn=ex", L"Ex"}, L"[]"},
      {{nullptr, nullptr, L"bo@example.com", L"Bo"}, L"[]"},
      {{nullptr, L"SMTP", nullptr, L"Bo"}, L"[]"},
      {{L"", L"SMTP", L"bo@example.com", L"Bo"}, L"[]"},  // an SMTP column that is empty wins
  };
  for (const Case& c : cases)
    EXPECT_EQ(ContactsOf(c.row), c.contacts) << (c.row.subject ? c.row.subject : L"");
  // A row with fewer columns than asked for is read as far as it goes.
  EXPECT_EQ(ContactsOf({L"ann@example.com", nullptr, nullptr, L"Ann"}, 1),
            LR"([{"email":"ann@example.com"}])");
}

class OutlookStoreTest : public ::testing::Test {
 protected:
  std::wstring Load() {
    json::Array contacts;
    ContactList list(contacts);
    OutlookNamesifter().Load({}, L"", list);
    return json::ToString(contacts);
  }

  fs::path Book(const std::string& text) {
    const fs::path book = environment_.home() / "bøøk.pab";
    Testing::WriteFile(book, text);
    return book;
  }

  Testing::TempEnvironment environment_;
};

TEST_F(OutlookStoreTest, IsOfferedWhereOutlookIsRegisteredEvenWithoutAProfile) {
  EXPECT_FALSE(OutlookNamesifter().IsInstalled());
  Testing::RegisterOutlook();
  EXPECT_TRUE(OutlookNamesifter().IsInstalled());
  EXPECT_FALSE(OutlookNamesifter().Initialize({}));
}

TEST_F(OutlookStoreTest, FailuresToOpenRaiseTheirTexts) {
  const std::pair<std::string, std::int32_t> no_profile{"No profile found", 0};
  EXPECT_EQ(Raised([&] { Load(); }), no_profile);
  Testing::AddMapiProfile(L"Andere", Book(R"({"entries": []})"));
  EXPECT_EQ(Raised([&] { Load(); }), no_profile);
  Testing::SetDefaultMapiProfile(L"Outlook");
  EXPECT_EQ(Raised([&] { Load(); }), no_profile);

  Testing::AddMapiProfile(L"Outlook", {});
  EXPECT_EQ(Raised([&] { Load(); }), std::pair(std::string("Address book not found"), 0));
  Testing::AddMapiProfile(L"Outlook", environment_.home() / "gone.pab");
  EXPECT_EQ(Raised([&] { Load(); }), std::pair(std::string(), MAPI_E_NOT_FOUND));
  Testing::AddMapiProfile(L"Outlook", Book(R"({"entries": {"PR_NOTHING": 1}})"));
  EXPECT_EQ(Raised([&] { Load(); }), std::pair(std::string(), MAPI_E_CORRUPT_DATA));
  EXPECT_FALSE(OutlookNamesifter().Initialize({}));

  EXPECT_EQ(Raised([&] { OutlookNamesifter().Query(L""); }),
            std::pair(std::string("Outlook not initialized"), 0));
}

TEST_F(OutlookStoreTest, ReadsTheDefaultProfilesBookWholeInOrder) {
  std::string entries;
  std::wstring expected;
  for (int i = 0; i < 250; ++i) {
    const std::string address = "p" + std::to_string(i) + "@example.com";
    entries += (i ? "," : "") + std::string(R"({"PR_SMTP_ADDRESS": ")") + address + "\"}";
    expected += (i ? L"," : L"") + std::wstring(LR"({"email":")") + FromUtf8(address) + L"\"}";
  }
  Testing::AddMapiProfile(L"Ärchiv", Book(R"({"entries": [{"PR_SMTP_ADDRESS": "a@x.org"}]})"));
  const fs::path book = environment_.home() / "default.pab";
  Testing::WriteFile(book, R"({"entries": [)" + entries + "]}");
  Testing::AddMapiProfile(L"Standard", book);
  Testing::SetDefaultMapiProfile(L"standard");  // names compare without regard to case
  EXPECT_EQ(Load(), L"[" + expected + L"]");
  EXPECT_TRUE(OutlookNamesifter().Initialize({}));
}

}  // namespace
}  // namespace Quillbeacon
