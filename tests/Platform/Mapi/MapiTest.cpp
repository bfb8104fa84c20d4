/*
 * Tests an implementation of MAPI calls: buffer chains, the profile table, logon, and an address
 * book read from a JSON file. Free/Owned and Released/Ref own MAPI memory and interface references
 * so every path frees them. Tags builds property-tag arrays and Describe renders values as "TAG
 * value" text, so whole rows can be compared as strings. AddressBookTest initializes MAPI for each
 * test, adds a profile named "Outlook" pointing at a book file and logs on. The lower-level tests
 * call ReadAddressBookFile, NewAddressBook and NewPropertyTable directly.
 */
#include "Platform/Mapi/Mapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Helpers/ContactStores.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/Mapi/AddressBook.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

// Picks the release call by pointer type: a row set goes to FreeProws, which also frees each row's
// property array; any other buffer goes to MAPIFreeBuffer.
struct Free {
  void operator()(void* buffer) const { MAPIFreeBuffer(buffer); }
  void operator()(SRowSet* rows) const { FreeProws(rows); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

template <typename Interface>
struct Released {
  void operator()(Interface* object) const {
    if (object != nullptr)
      object->Release();
  }
};
template <typename Interface>
using Ref = std::unique_ptr<Interface, Released<Interface>>;

// The buffer size comes from CbNewSPropTagArray for the number of tags. The count is set before
// the tags are copied into aulPropTag.
Owned<SPropTagArray> Tags(std::vector<ULONG> tags) {
  void* memory = nullptr;
  EXPECT_EQ(MAPIAllocateBuffer(
                static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(tags.size()))), &memory),
            S_OK);
  auto* array = static_cast<SPropTagArray*>(memory);
  array->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), array->aulPropTag);
  return Owned<SPropTagArray>(array);
}

// A value as text: its tag and what it holds, "error <code>" for an error.
std::string Describe(const SPropValue& value) {
  // Eight hex digits, a space and the terminator fit easily in 16 bytes.
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08X ", value.ulPropTag);
  std::string text = tag;
  // PROP_TYPE takes the low 16 bits of the tag, so "3001001E" is rendered as narrow text and
  // "3001001F" as wide text.
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_UNICODE:
      return text + ToUtf8(value.Value.lpszW);
    case PT_STRING8:
      return text + value.Value.lpszA;
    case PT_LONG:
      return text + std::to_string(value.Value.l);
    case PT_BOOLEAN:
      return text + (value.Value.b ? "true" : "false");
    case PT_ERROR:
      return text + "error " + std::to_string(value.Value.err);
    case PT_BINARY:
      // Binary values show only their length, since their bytes, such as entry identifiers, are
      // not fixed.
      return text + std::to_string(value.Value.bin.cb) + " bytes";
    case PT_MV_UNICODE: {
      for (ULONG i = 0; i < value.Value.MVszW.cValues; ++i)
        text += (i ? "|" : "") + ToUtf8(value.Value.MVszW.lppszW[i]);
      return text;
    }
    default:
      // A type this renderer does not handle shows as "?".
      return text + "?";
  }
}

// One string per row, with the values in column order joined by ", ".
std::vector<std::string> Describe(const SRowSet& rows) {
  std::vector<std::string> described;
  for (ULONG r = 0; r < rows.cRows; ++r) {
    std::string row;
    for (ULONG c = 0; c < rows.aRow[r].cValues; ++c)
      row += (c ? ", " : "") + Describe(rows.aRow[r].lpProps[c]);
    described.push_back(row);
  }
  return described;
}

// Reads every row for the given columns, with no restriction or sort, and frees the row set once
// it is rendered as text.
std::vector<std::string> AllRows(IMAPITable* table, std::vector<ULONG> columns) {
  SRowSet* rows = nullptr;
  EXPECT_EQ(HrQueryAllRows(table, Tags(std::move(columns)).get(), nullptr, nullptr, 0, &rows),
            S_OK);
  const Owned<SRowSet> owned(rows);
  return Describe(*owned);
}

TEST(MapiBufferTest, WhatHangsOnABufferIsFreedWithIt) {
  void* buffer = nullptr;
  void* more = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(16, &buffer), S_OK);
  // Extra blocks of 100 and 0 bytes are chained to the base buffer.
  ASSERT_EQ(MAPIAllocateMore(100, buffer, &more), S_OK);
  ASSERT_EQ(MAPIAllocateMore(0, buffer, &more), S_OK);
  // Only a buffer of its own can carry more.
  void* refused = nullptr;
  // `more` is itself a chained block, not a base buffer, so nothing can be chained to it.
  EXPECT_EQ(MAPIAllocateMore(8, more, &refused), MAPI_E_INVALID_PARAMETER);
  // Freeing the base frees everything chained to it; freeing null returns 0 as well.
  EXPECT_EQ(MAPIFreeBuffer(buffer), 0u);
  EXPECT_EQ(MAPIFreeBuffer(nullptr), 0u);
}

class MapiTest : public ::testing::Test {
 protected:
  // The administration object is released on return, while the table it gave out is kept.
  Ref<IMAPITable> ProfileTable(ULONG flags) {
    IProfAdmin* administration = nullptr;
    EXPECT_EQ(MAPIAdminProfiles(0, &administration), S_OK);
    const Ref<IProfAdmin> owned(administration);
    IMAPITable* table = nullptr;
    EXPECT_EQ(owned->GetProfileTable(flags, &table), S_OK);
    return Ref<IMAPITable>(table);
  }

  Testing::TempEnvironment environment_;
};

TEST_F(MapiTest, ProfilesAreTheRegistrysInNameOrder) {
  // With no profiles in the registry, the table is empty.
  EXPECT_THAT(AllRows(ProfileTable(0).get(), {PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE}),
              ::testing::IsEmpty());
  Testing::AddMapiProfile(L"Outlook", {});
  Testing::AddMapiProfile(L"\u00c4rchiv", {});
  // Setting the default under "OUTLOOK" marks "Outlook", so profile names match regardless of
  // case.
  Testing::SetDefaultMapiProfile(L"OUTLOOK");
  // Columns come back in the order asked for; PR_DISPLAY_NAME_A gives type 001E with UTF-8 bytes.
  // "Ärchiv" sorts after "Outlook", not beside A.
  EXPECT_THAT(AllRows(ProfileTable(0).get(), {PR_DEFAULT_PROFILE, PR_DISPLAY_NAME_A}),
              ::testing::ElementsAre("3D04000B true, 3001001E Outlook",
                                     "3D04000B false, 3001001E \xc3\x84rchiv"));
  // Without columns of its own choosing, a table shows its default ones, text as asked for.
  SRowSet* rows = nullptr;
  // With no column set, the default columns are the display name then the default flag;
  // MAPI_UNICODE makes the name type 001F.
  ASSERT_EQ(HrQueryAllRows(ProfileTable(MAPI_UNICODE).get(), nullptr, nullptr, nullptr, 0, &rows),
            S_OK);
  EXPECT_THAT(Describe(*Owned<SRowSet>(rows)),
              ::testing::ElementsAre("3001001F Outlook, 3D04000B true",
                                     "3001001F \xc3\x84rchiv, 3D04000B false"));
}

TEST_F(MapiTest, LogonNeedsMapiAndAProfileOfThatName) {
  Testing::AddMapiProfile(L"\u00c4rchiv", {});
  struct Case {
    const char* profile;
    ULONG flags;
    HRESULT result;
  };
  // Cases: the exact name and an upper-case spelling succeed; an unknown, empty or null profile
  // fails even when UI is allowed; MAPI_UNICODE with a narrow name is a character-width error.
  const Case cases[] = {
      {"\xc3\x84rchiv", 0, S_OK},          {"\xc3\x84RCHIV", 0, S_OK},
      {"Outlook", 0, MAPI_E_LOGON_FAILED}, {"", MAPI_LOGON_UI, MAPI_E_LOGON_FAILED},
      {nullptr, 0, MAPI_E_LOGON_FAILED},   {"\xc3\x84rchiv", MAPI_UNICODE, MAPI_E_BAD_CHARWIDTH},
  };
  IMAPISession* session = nullptr;
  // Logon before MAPIInitialize, and again after MAPIUninitialize, is refused as not initialized.
  EXPECT_EQ(MAPILogonEx(0, "\xc3\x84rchiv", nullptr, 0, &session), MAPI_E_NOT_INITIALIZED);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  for (const Case& c : cases) {
    EXPECT_EQ(MAPILogonEx(0, c.profile, nullptr, c.flags, &session), c.result)
        << (c.profile ? c.profile : "(null)");
    // The session is released on each pass and is non-null only on success.
    Ref<IMAPISession> owned(session);
    EXPECT_EQ(session != nullptr, c.result == S_OK);
  }
  MAPIUninitialize();
  EXPECT_EQ(MAPILogonEx(0, "\xc3\x84rchiv", nullptr, 0, &session), MAPI_E_NOT_INITIALIZED);
}

// The personal address book of a session of a profile whose book is `book`.
class AddressBookTest : public MapiTest {
 protected:
  // MAPI is initialized for each test and uninitialized at its end.
  AddressBookTest() { EXPECT_EQ(MAPIInitialize(nullptr), S_OK); }
  ~AddressBookTest() override { MAPIUninitialize(); }

  // Points the "Outlook" profile at `book`, logs on and opens its address book with no dialog. The
  // session is released on return while the book is kept.
  Ref<IAddrBook> Book(const fs::path& book) {
    Testing::AddMapiProfile(L"Outlook", book);
    IMAPISession* session = nullptr;
    EXPECT_EQ(MAPILogonEx(0, "Outlook", nullptr, 0, &session), S_OK);
    const Ref<IMAPISession> owned(session);
    IAddrBook* address_book = nullptr;
    EXPECT_EQ(owned->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &address_book), S_OK);
    return Ref<IAddrBook>(address_book);
  }

  // Opens an entry: its result, and the object as IMAPIContainer (which every entry here is).
  HRESULT Open(IAddrBook* book, ULONG size, const ENTRYID* id, ULONG& type,
               Ref<IMAPIContainer>& entry) {
    IUnknown* object = nullptr;
    const HRESULT result = book->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type, &object);
    // The cast assumes every entry opened here is a container, mail users included.
    entry.reset(static_cast<IMAPIContainer*>(object));
    return result;
  }

  Ref<IMAPITable> Contents(IMAPIContainer* container) {
    IMAPITable* table = nullptr;
    // MAPI_UNICODE asks for wide text in the table's default columns.
    EXPECT_EQ(container->GetContentsTable(MAPI_UNICODE, &table), S_OK);
    return Ref<IMAPITable>(table);
  }

  fs::path File(const std::string& text) {
    // The folder name has a non-ASCII character, so the book's path must keep its encoding.
    const fs::path file = environment_.home() / "Bücher" / "book.pab";
    fs::create_directories(file.parent_path());
    Testing::WriteFile(file, text);
    return file;
  }
};

TEST_F(AddressBookTest, AFilesEntriesAreTheBooksContentsInOrder) {
  // The three entries are a full contact with raw hex tags, an entry with only an email address,
  // and a list whose member is not itself an entry of the book.
  const Ref<IAddrBook> book = Book(File(R"({"entries": [
      {"PR_DISPLAY_NAME": "Zoë", "PR_SMTP_ADDRESS": "zoe@example.com",
       "PR_CONTACT_ADDRTYPES": ["SMTP", "X400"], "0x3A000003": 7, "0x3A01000B": true},
      {"PR_EMAIL_ADDRESS": "/o=Org"},
      {"PR_DISPLAY_NAME": "Bücherclub", "members": [
        {"PR_DISPLAY_NAME": "Only In List", "PR_SMTP_ADDRESS": "only@list.example"}]}]})"));
  ULONG size = 0;
  ENTRYID* raw = nullptr;
  // GetPAB gives the identifier of the personal address book, which must then open as an
  // address-book container.
  ASSERT_EQ(book->GetPAB(&size, &raw), S_OK);
  const Owned<ENTRYID> id(raw);
  ASSERT_GT(size, 0u);
  ULONG type = 0;
  Ref<IMAPIContainer> container;
  ASSERT_EQ(Open(book.get(), size, id.get(), type, container), S_OK);
  EXPECT_EQ(type, MAPI_ABCONT);
  const Ref<IMAPITable> contents = Contents(container.get());

  // A missing property comes back with type PT_ERROR (000A in the tag) and MAPI_E_NOT_FOUND as its
  // value.
  const std::string not_found = "error " + std::to_string(MAPI_E_NOT_FOUND);
  // Object type 6 marks mail users and 8 the list, MAPI's values for those kinds. The list's
  // member does not appear among the book's rows.
  EXPECT_THAT(
      AllRows(contents.get(), {PR_SMTP_ADDRESS_W, PR_EMAIL_ADDRESS_W, PR_DISPLAY_NAME_A,
                               PR_OBJECT_TYPE, PR_CONTACT_ADDRTYPES_W, 0x3A000003, 0x3A01000B}),
      ::testing::ElementsAre("39FE001F zoe@example.com, 3003000A " + not_found +
                                 ", 3001001E Zo\xc3\xab, 0FFE0003 6, " +
                                 "3A54101F SMTP|X400, 3A000003 7, 3A01000B true",
                             "39FE000A " + not_found + ", 3003001F /o=Org, 3001000A " + not_found +
                                 ", 0FFE0003 6, 3A54000A " + not_found + ", 3A00000A " + not_found +
                                 ", 3A01000A " + not_found,
                             "39FE000A " + not_found + ", 3003000A " + not_found +
                                 ", 3001001E B\xc3\xbc" + "cherclub, 0FFE0003 8, 3A54000A " +
                                 not_found + ", 3A00000A " + not_found + ", 3A01000A " +
                                 not_found));

  // Every entry opens by its identifier; a list is a container of its members.
  SRowSet* rows = nullptr;
  ASSERT_EQ(HrQueryAllRows(contents.get(), Tags({PR_ENTRYID}).get(), nullptr, nullptr, 0, &rows),
            S_OK);
  const Owned<SRowSet> ids(rows);
  // Row 2 is the list, because rows follow the file's order.
  const SBinary& list_id = ids->aRow[2].lpProps[0].Value.bin;
  Ref<IMAPIContainer> list;
  ASSERT_EQ(Open(book.get(), list_id.cb, reinterpret_cast<ENTRYID*>(list_id.lpb), type, list),
            S_OK);
  EXPECT_EQ(type, MAPI_DISTLIST);
  EXPECT_THAT(AllRows(Contents(list.get()).get(), {PR_DISPLAY_NAME_W, PR_SMTP_ADDRESS_W}),
              ::testing::ElementsAre("3001001F Only In List, 39FE001F only@list.example"));

  const SBinary& user_id = ids->aRow[0].lpProps[0].Value.bin;
  Ref<IMAPIContainer> user;
  ASSERT_EQ(Open(book.get(), user_id.cb, reinterpret_cast<ENTRYID*>(user_id.lpb), type, user),
            S_OK);
  EXPECT_EQ(type, MAPI_MAILUSER);
  IMAPITable* none = nullptr;
  // A mail user has no contents table.
  EXPECT_EQ(user->GetContentsTable(0, &none), MAPI_E_NO_SUPPORT);
  SPropValue* value = nullptr;
  ASSERT_EQ(HrGetOneProp(user.get(), PR_DISPLAY_NAME_W, &value), S_OK);
  EXPECT_EQ(Describe(*Owned<SPropValue>(value)), "3001001F Zo\xc3\xab");
  // A failed HrGetOneProp leaves the output pointer null, so nothing needs freeing.
  EXPECT_EQ(HrGetOneProp(user.get(), PR_EMAIL_ADDRESS_W, &value), MAPI_E_NOT_FOUND);
  EXPECT_EQ(value, nullptr);

  // An identifier this book did not hand out is refused as unknown.
  const BYTE foreign[28] = {};
  EXPECT_EQ(Open(book.get(), sizeof foreign, reinterpret_cast<const ENTRYID*>(foreign), type, user),
            MAPI_E_UNKNOWN_ENTRYID);
}

TEST_F(AddressBookTest, ABookWithoutAFileOrWithABadOneCannotBeOpened) {
  // Preset to nonzero to show that GetPAB writes 0 and null when the profile has no book file.
  ULONG size = 7;
  ENTRYID* id = nullptr;
  ASSERT_EQ(Book({})->GetPAB(&size, &id), S_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(id, nullptr);

  struct Case {
    std::string text;  // of the file; "-" for none, "/" for a folder in its place
    HRESULT result;
  };
  // A missing file is not found. A folder, empty text, a non-object top level, a non-array
  // "entries", truncated JSON or bad UTF-8 anywhere is corrupt. Unknown top-level members are
  // ignored, and a bad entry drops only itself.
  const Case cases[] = {
      {"-", MAPI_E_NOT_FOUND},
      {"/", MAPI_E_CORRUPT_DATA},
      {"", MAPI_E_CORRUPT_DATA},
      {"[]", MAPI_E_CORRUPT_DATA},
      {R"({"entries": {}})", MAPI_E_CORRUPT_DATA},
      {R"({"entries": [{"PR_DISPLAY_NAME": "Ann"})", MAPI_E_CORRUPT_DATA},
      {"{\"entries\": [{\"PR_DISPLAY_NAME\": \"Ann\"}], \"comment\": \"\xff\"}",
       MAPI_E_CORRUPT_DATA},
      {R"({"entries": [], "comment": "other members are no matter"})", S_OK},
      // A damaged entry costs only itself.
      {R"({"entries": [1]})", S_OK},
  };
  const fs::path file = environment_.home() / "case.pab";
  for (const Case& c : cases) {
    // Clears whatever the previous case left, file or folder.
    fs::remove_all(file);
    if (c.text == "/")
      fs::create_directory(file);
    else if (c.text != "-")
      Testing::WriteFile(file, c.text);
    const Ref<IAddrBook> book = Book(file);
    ULONG size = 0;
    ENTRYID* raw = nullptr;
    // GetPAB succeeds even with a bad file; the file's state shows only when the container is
    // opened.
    ASSERT_EQ(book->GetPAB(&size, &raw), S_OK);
    const Owned<ENTRYID> id(raw);
    ULONG type = 0;
    Ref<IMAPIContainer> container;
    EXPECT_EQ(Open(book.get(), size, id.get(), type, container), c.result) << c.text;
  }
}

// A damaged entry is left out with a line in the log; the entries around it are read, and the
// one after it opens by its identifier.
TEST(AddressBookFileTest, ADamagedEntryIsLeftOutAndTheOthersRead) {
  Testing::TempFolder folder;
  // The non-ASCII name also appears in the log line checked below.
  const fs::path file = folder / "Bücher 写真.pab";
  // Each case puts one damaged entry between "Zoë" and the "Bob" list. The last case checks that a
  // quotation mark and brackets inside a key are not taken as structure.
  const struct {
    const char* what;
    std::string entry;
  } cases[] = {
      {"bad UTF-8", "{\"PR_DISPLAY_NAME\": \"Ann \xc3\x28\"}"},
      {"a binary tag", R"({"0x00040102": "AAEC"})"},
      {"a list among a list's members", R"({"members": [{"members": []}]})"},
      {"members that are no list", R"({"members": {}})"},
      {"no object", "[1, 2]"},
      {"a number for a text", R"({"PR_DISPLAY_NAME": 7})"},
      {"a name it does not know", R"({"PR_DISPLAYNAME": "Ann"})"},
      {"a list for a text", R"({"0x3001001F": ["Ann"]})"},
      {"a fraction for a whole number", R"({"0x3A000003": 1.5})"},
      {"a string with an escaped quotation mark and brackets", R"({"x\"]}": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::LogCapture log;
    Testing::WriteFile(file, R"({"entries": [{"PR_DISPLAY_NAME": "Zoë"}, )" + c.entry +
                                 R"(, {"PR_DISPLAY_NAME": "Bob", "members": [
                                   {"PR_SMTP_ADDRESS": "ann@example.com"}]}]})");
    std::shared_ptr<const AddressBookFile> read;
    ASSERT_EQ(ReadAddressBookFile(file, read), S_OK);
    // Two of the three entries survive; the log counts entries from 1, so the damaged one is
    // "entry 2".
    ASSERT_EQ(read->entries.size(), 2u);
    EXPECT_EQ(std::get<std::wstring>(*read->entries[0].Find(PROP_ID(PR_DISPLAY_NAME_W))),
              L"Zo\u00eb");
    EXPECT_TRUE(log.Contains("The entry 2 of the address book " + file.string() +
                             " is damaged; it is left out."));

    const Ref<IAddrBook> book(NewAddressBook(read));
    // Bob's identifier is read from the parsed entry; it must open as a list despite the entry
    // dropped before it.
    const auto& id = std::get<std::vector<BYTE>>(*read->entries[1].Find(PROP_ID(PR_ENTRYID)));
    IUnknown* object = nullptr;
    ULONG type = 0;
    ASSERT_EQ(
        book->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<const ENTRYID*>(id.data()),
                        nullptr, 0, &type, &object),
        S_OK);
    const Ref<IMAPIContainer> bob(static_cast<IMAPIContainer*>(object));
    EXPECT_EQ(type, MAPI_DISTLIST);
    SPropValue* value = nullptr;
    ASSERT_EQ(HrGetOneProp(bob.get(), PR_DISPLAY_NAME_W, &value), S_OK);
    EXPECT_EQ(Describe(*Owned<SPropValue>(value)), "3001001F Bob");
  }
}

// A text longer than a name or an address can be is cut, with a line in the log: what a book
// hands out stays bounded whatever its file holds.
TEST(AddressBookFileTest, TextsAreCutToTheLongestTaken) {
  Testing::TempFolder folder;
  Testing::LogCapture log;
  // long_text has 2 × 4097 ASCII characters, while accents has 4097 characters in 8194 bytes. Both
  // are cut to 4096 characters, so the limit counts characters, not bytes.
  const std::string long_text(2 * (kMaxAddressBookTextLength + 1), 'x');  // é: 2 bytes
  std::string accents;
  for (std::size_t i = 0; i <= kMaxAddressBookTextLength; ++i)
    accents += "\xc3\xa9";
  const fs::path file = folder / "Bücher.pab";
  Testing::WriteFile(file, R"({"entries": [{"PR_DISPLAY_NAME": ")" + accents +
                               R"(", "PR_CONTACT_EMAIL_ADDRESSES": [")" + long_text +
                               R"(", "ann@example.com"]}]})");
  std::shared_ptr<const AddressBookFile> read;
  ASSERT_EQ(ReadAddressBookFile(file, read), S_OK);
  const PropertySet& entry = read->entries.at(0);
  EXPECT_EQ(std::get<std::wstring>(*entry.Find(PROP_ID(PR_DISPLAY_NAME_W))),
            std::wstring(kMaxAddressBookTextLength, L'\u00e9'));
  EXPECT_EQ(std::get<std::vector<std::wstring>>(*entry.Find(PROP_ID(PR_CONTACT_EMAIL_ADDRESSES_W))),
            (std::vector<std::wstring>{std::wstring(kMaxAddressBookTextLength, L'x'),
                                       L"ann@example.com"}));
  // The 4097 in the log line comes from the accented name.
  EXPECT_TRUE(log.Contains("An address-book text of 4097 characters is cut to 4096."));
}

TEST(PropertyTableTest, TheCursorMovesWithinTheRows) {
  // Five rows, each holding its own index in property 0x6000.
  auto rows = std::make_shared<std::vector<PropertySet>>(5);
  for (std::size_t i = 0; i < rows->size(); ++i)
    (*rows)[i].Set(0x6000, static_cast<LONG>(i));
  // A single PT_LONG column, rendered as "60000003".
  const Ref<IMAPITable> table(NewPropertyTable(rows, {PROP_TAG(PT_LONG, 0x6000)}, 0));
  auto query = [&](LONG count) {
    SRowSet* raw = nullptr;
    EXPECT_EQ(table->QueryRows(count, 0, &raw), S_OK);
    return Describe(*Owned<SRowSet>(raw));
  };
  LONG sought = 0;
  // Seeking two back from the end puts the cursor on row 3. The next query returns rows 3 and 4
  // only, then an empty set at the end.
  EXPECT_EQ(table->SeekRow(BOOKMARK_END, -2, &sought), S_OK);
  EXPECT_EQ(sought, -2);
  EXPECT_THAT(query(10), ::testing::ElementsAre("60000003 3", "60000003 4"));
  EXPECT_THAT(query(10), ::testing::IsEmpty());
  // Nine from the beginning is clamped to the 5 rows, and sought reports the 5 rows moved.
  EXPECT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 9, &sought), S_OK);
  EXPECT_EQ(sought, 5);
  // Four back from the end lands on row 1, so two rows give 1 and 2.
  EXPECT_EQ(table->SeekRow(BOOKMARK_CURRENT, -4, &sought), S_OK);
  EXPECT_EQ(sought, -4);
  EXPECT_THAT(query(2), ::testing::ElementsAre("60000003 1", "60000003 2"));
  SRowSet* raw = nullptr;
  // A row count of zero is refused, and so is an unknown bookmark value.
  EXPECT_EQ(table->QueryRows(0, 0, &raw), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(table->SeekRow(7, 0, nullptr), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace Quillbeacon::Platform
