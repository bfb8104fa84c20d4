/*
 * Tests the contacts classes that serve IContactManager, IContactCollection and IContactProperties
 * from the files in the Contacts folder of a temporary home. The fixture registers the classes,
 * creates a manager with CoCreateInstance, initializes it and asks it for a collection. The
 * collection is walked with Next, GetCurrent gives the contact at that place, and GetString reads
 * a value by a slash-separated path with 1-based [n] indices. Tests write JSON contact files,
 * change them on disk after the collection is made, and check the HRESULTs and the texts read.
 */
#include "Platform/Contacts/Contacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Helpers/NoReadOverride.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

// A unique_ptr deleter that calls Release instead of delete; null is allowed, since a failed call
// leaves the pointer null.
template <typename Interface>
struct Released {
  void operator()(Interface* object) const {
    if (object != nullptr)
      object->Release();
  }
};
template <typename Interface>
using Ref = std::unique_ptr<Interface, Released<Interface>>;

class ContactsTest : public ::testing::Test {
 protected:
  ContactsTest() {
    // Unlike ComServerTest, this checks that the apartment is new; the classes must be registered
    // before Manager calls CoCreateInstance.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    RegisterContactsClasses();
  }
  ~ContactsTest() override { CoUninitialize(); }

  Ref<IContactManager> Manager() {
    IContactManager* manager = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ContactManager, nullptr, CLSCTX_INPROC_SERVER,
                               IContactManager::kIid, reinterpret_cast<void**>(&manager)),
              S_OK);
    return Ref<IContactManager>(manager);
  }

  // Initialize must come before GetContactCollection; the manager is released on return, while the
  // collection stays in use.
  Ref<IContactCollection> Collection() {
    const Ref<IContactManager> manager = Manager();
    EXPECT_EQ(manager->Initialize(L"Quillbeacon", L"1.0"), S_OK);
    IContactCollection* collection = nullptr;
    EXPECT_EQ(manager->GetContactCollection(&collection), S_OK);
    return Ref<IContactCollection>(collection);
  }

  // The properties hold their own reference, so the contact can be released here.
  Ref<IContactProperties> Current(IContactCollection* collection) {
    IContact* contact = nullptr;
    EXPECT_EQ(collection->GetCurrent(&contact), S_OK);
    IContactProperties* properties = nullptr;
    EXPECT_EQ(
        contact->QueryInterface(IContactProperties::kIid, reinterpret_cast<void**>(&properties)),
        S_OK);
    contact->Release();
    return Ref<IContactProperties>(properties);
  }

  // The folder is made only on the first write, so each test starts without one.
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(folder_);
    Testing::WriteFile(folder_ / name, text);
  }

  Testing::TempEnvironment environment_;
  fs::path folder_ = environment_.home() / "Contacts";
};

TEST_F(ContactsTest, TheManagerMustBeToldWhoUsesIt) {
  const Ref<IContactManager> manager = Manager();
  IContactCollection* collection = nullptr;
  // Asking for the collection before Initialize is E_UNEXPECTED; an empty application name or a
  // null version is E_INVALIDARG.
  EXPECT_EQ(manager->GetContactCollection(&collection), E_UNEXPECTED);
  EXPECT_EQ(manager->Initialize(L"", L"1.0"), E_INVALIDARG);
  EXPECT_EQ(manager->Initialize(L"Quillbeacon", nullptr), E_INVALIDARG);
}

TEST_F(ContactsTest, TheCollectionIsTheFoldersContactAndGroupFilesInNameOrder) {
  // No folder: no contacts.
  Ref<IContactCollection> collection = Collection();
  // A missing folder is an empty collection, not a failure.
  EXPECT_EQ(collection->Next(), S_FALSE);

  Write("b Ünal.contact", R"({"NameCollection": {"Name": {"FormattedName": "Ünal"}}})");
  Write("a 雪.CONTACT", R"({"NameCollection": {"Name": {"FormattedName": "雪"}}})");
  Write("c Freunde.group", R"({"NameCollection": {"Name": {"FormattedName": "Freunde"}}})");
  Write("notes.txt", R"({"NameCollection": {"Name": {"FormattedName": "Notes"}}})");
  fs::create_directories(folder_ / "d sub.contact");
  // Only .contact and .group files count, the extension matched in any case; notes.txt and the
  // folder named like a contact are skipped, and the name order of the "a", "b", "c" prefixes
  // gives 雪, Ünal, Freunde.
  collection = Collection();
  IContact* contact = nullptr;
  // Before the first Next there is no current contact.
  EXPECT_EQ(collection->GetCurrent(&contact), HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
  std::vector<std::wstring> names;
  // Two rounds check that Reset goes back to before the first contact and that the walk repeats.
  for (int round = 0; round < 2; ++round) {
    names.clear();
    while (collection->Next() == S_OK) {
      wchar_t name[20];
      EXPECT_EQ(Current(collection.get())
                    ->GetString(L"NameCollection/Name/FormattedName", 0, name, 20, nullptr),
                S_OK);
      names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"\u96ea", L"\u00dcnal", L"Freunde"}));
    EXPECT_EQ(collection->Next(), S_FALSE);
    EXPECT_EQ(collection->GetCurrent(&contact), HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(collection->Reset(), S_OK);
  }

  // A file that went after the collection was made.
  fs::remove(folder_ / "a 雪.CONTACT");
  // The list of files is kept from when the collection was made: Next still moves to the removed
  // file, and only GetCurrent finds it gone.
  EXPECT_EQ(collection->Next(), S_OK);
  EXPECT_EQ(collection->GetCurrent(&contact), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(ContactsTest, SomethingElseWhereTheFolderGoesIsAFailure) {
  // A plain file where the folder should be: Initialize succeeds, but the collection fails with
  // ERROR_PATH_NOT_FOUND and stays null.
  Testing::WriteFile(folder_, "");
  const Ref<IContactManager> manager = Manager();
  ASSERT_EQ(manager->Initialize(L"Quillbeacon", L"1.0"), S_OK);
  IContactCollection* collection = nullptr;
  EXPECT_EQ(manager->GetContactCollection(&collection), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(collection, nullptr);
}

TEST_F(ContactsTest, PropertiesAreReadByTheirPaths) {
  Write("a.contact", R"({
      "NameCollection": {"Name": [{"FormattedName": "Zoë Ødegård"}]},
      "EmailAddressCollection": {"EmailAddress": [
        {"Type": "SMTP", "Address": "zoe@example.com"}, {"Type": null, "Address": 7}]},
      "Notes": {"Text": "one"}})");
  const Ref<IContactCollection> collection = Collection();
  ASSERT_EQ(collection->Next(), S_OK);
  const Ref<IContactProperties> properties = Current(collection.get());
  struct Case {
    const wchar_t* path;
    HRESULT result;
    std::wstring text;
  };
  const HRESULT not_found = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  const HRESULT not_text = HRESULT_FROM_WIN32(ERROR_INVALID_DATATYPE);
  // Name is an array and Notes an object; with no index, or with [1], either one is read. Null
  // reads as S_FALSE with empty text; a number or an object is ERROR_INVALID_DATATYPE; an index
  // past the end or a missing key is ERROR_PATH_NOT_FOUND; an empty path, a leading or trailing
  // slash, [0], a non-number or an unbalanced bracket is E_INVALIDARG.
  const Case cases[] = {
      {L"NameCollection/Name[1]/FormattedName", S_OK, L"Zo\u00eb \u00d8deg\u00e5rd"},
      {L"NameCollection/Name/FormattedName", S_OK, L"Zo\u00eb \u00d8deg\u00e5rd"},
      {L"EmailAddressCollection/EmailAddress[1]/Address", S_OK, L"zoe@example.com"},
      {L"Notes[1]/Text", S_OK, L"one"},
      {L"EmailAddressCollection/EmailAddress[2]/Type", S_FALSE, L""},
      {L"EmailAddressCollection/EmailAddress[2]/Address", not_text, L""},
      {L"EmailAddressCollection/EmailAddress[1]", not_text, L""},
      {L"EmailAddressCollection/EmailAddress[3]/Address", not_found, L""},
      {L"Notes[2]/Text", not_found, L""},
      {L"NameCollection/Name[1]/FormattedName/More", not_found, L""},
      {L"PhoneNumberCollection/PhoneNumber[1]/Number", not_found, L""},
      {L"", E_INVALIDARG, L""},
      {L"NameCollection/", E_INVALIDARG, L""},
      {L"/NameCollection", E_INVALIDARG, L""},
      {L"NameCollection/Name[0]", E_INVALIDARG, L""},
      {L"NameCollection/Name[x]", E_INVALIDARG, L""},
      {L"NameCollection/Name[1", E_INVALIDARG, L""},
      {L"NameCollection/Name]", E_INVALIDARG, L""},
  };
  for (const Case& c : cases) {
    wchar_t buffer[40] = L"untouched";
    DWORD required = 0;
    EXPECT_EQ(properties->GetString(c.path, 0, buffer, 40, &required), c.result) << c.path;
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(std::wstring(buffer), c.text) << c.path;
      EXPECT_EQ(required, c.text.size() + 1) << c.path;
    }
  }
  // A call with flags 1 and no buffer is rejected.
  EXPECT_EQ(properties->GetString(L"Notes/Text", 1, nullptr, 0, nullptr), E_INVALIDARG);

  // A short buffer is left alone and told the size it needs, terminator included.
  wchar_t buffer[5] = L"four";
  DWORD required = 0;
  EXPECT_EQ(properties->GetString(L"NameCollection/Name/FormattedName", 0, buffer, 5, &required),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  // "Zoë Ødegård" is 11 characters, plus the terminator makes 12, which does not fit in 5.
  EXPECT_EQ(required, 12u);
  EXPECT_EQ(std::wstring(buffer), L"four");
}

// A file that is damaged, or that cannot be read when its turn comes, is a contact whose
// properties cannot be read; only one that has gone is missing from the collection.
TEST_F(ContactsTest, AContactThatCannotBeReadIsThereWithoutProperties) {
  const std::string good = R"({"NameCollection": {"Name": {"FormattedName": "Zoë"}}})";
  const HRESULT unreadable = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // Six texts, each short enough to keep.
  std::string notes;
  // 6 × 200,000 = 1,200,000 characters, more than the 1,048,576 of a megabyte.
  for (char letter = 'a'; letter < 'g'; ++letter)
    notes += (notes.empty() ? "\"" : ", \"") + std::string(200000, letter) + "\"";
  const struct {
    const char* what;
    std::string text;
    std::function<void(const fs::path&)> change;  // after the collection was made
    HRESULT read;  // GetString's answer; E_UNEXPECTED: GetCurrent fails
  } cases[] = {
      {"damaged", R"({"NameCollection": )", {}, unreadable},
      {"no read rights", good, [](const fs::path& file) { fs::permissions(file, fs::perms::none); },
       unreadable},
      {"a fifo since", good,
       [](const fs::path& file) {
         fs::remove(file);
         // Each change comes after Collection(), so the listing saw a regular file and only the
         // later read meets the fifo.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       unreadable},
      {"a folder since", good,
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       unreadable},
      {"more than a megabyte of texts to keep",
       R"({"NameCollection": {"Name": {"FormattedName": "Zoë"}}, "Notes": [)" + notes + "]}",
       {},
       unreadable},
      {"a member name too long to keep",
       R"({"NameCollection": {"Name": {"FormattedName": "Zoë"}}, ")" +
           std::string(kMaxContactFieldSize + 1, 'k') + R"(": "v"})",
       {},
       unreadable},
      {"larger than can be read",
       R"({"NameCollection": {"Name": {"FormattedName": "Zoë"}}, "Photo": ")" +
           std::string(kMaxContactFileReadSize, 'p') + "\"}",
       {},
       unreadable},
      {"gone since", good, [](const fs::path& file) { fs::remove(file); }, E_UNEXPECTED},
      {"fine", good, {}, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder holding just this one file.
    fs::remove_all(folder_);
    Write("Ö 写真.contact", c.text);
    const Ref<IContactCollection> collection = Collection();
    if (c.change)
      c.change(folder_ / "Ö 写真.contact");
    ASSERT_EQ(collection->Next(), S_OK);
    Testing::WithoutReadOverride([&] {
      IContact* contact = nullptr;
      const HRESULT current = collection->GetCurrent(&contact);
      // Only a file that is gone fails GetCurrent itself; each other failure is a contact whose
      // GetString returns ERROR_INVALID_DATA.
      if (c.read == E_UNEXPECTED) {
        EXPECT_EQ(current, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        return;
      }
      ASSERT_EQ(current, S_OK);
      IContactProperties* properties = nullptr;
      ASSERT_EQ(
          contact->QueryInterface(IContactProperties::kIid, reinterpret_cast<void**>(&properties)),
          S_OK);
      contact->Release();
      wchar_t buffer[10];
      EXPECT_EQ(properties->GetString(L"NameCollection/Name/FormattedName", 0, buffer, 10, nullptr),
                c.read);
      properties->Release();
    });
    fs::remove_all(folder_);
  }
}

// Contact files carry photos: a text too long to keep is read as an element without a value,
// and the rest of the contact is read as it is.
TEST_F(ContactsTest, ATextTooLongToKeepIsLeftOutAndTheRestRead) {
  // A photo of 1.5 MiB, as written with its escaped slashes; then short texts, one with escaped
  // quotation marks, and the longest text kept.
  std::string photo;
  // 3u << 19 = 1,572,864 characters, 1.5 MiB; in JSON the "\/" reads as a slash.
  while (photo.size() < (3u << 19))
    photo += "iVBORw0KGgo\\/AAAANSUhEUg";
  // Exactly kMaxContactFieldSize characters, the longest value that is kept.
  const std::string kept(kMaxContactFieldSize, 'k');
  Write("Ö 写真.contact", R"({"PhotoCollection": {"Photo": [{"Type": "UserTile", "Value": ")" +
                              photo + R"("}]},
      "NameCollection": {"Name": [{"FormattedName": "Zoë \"Zo\" Ødegård"}]},
      "EmailAddressCollection": {"EmailAddress": [{"Type": "SMTP", "Address": "zoe@example.com"}]},
      "Notes": {"Text": ")" + kept +
                              R"("}})");
  const Ref<IContactCollection> collection = Collection();
  ASSERT_EQ(collection->Next(), S_OK);
  const Ref<IContactProperties> properties = Current(collection.get());
  // One more than the limit, so the longest kept text fits with its terminator.
  std::vector<wchar_t> buffer(kMaxContactFieldSize + 1);
  const auto read = [&](const wchar_t* path, std::wstring& text) {
    DWORD required = 0;
    const HRESULT result =
        properties->GetString(path, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &required);
    text = SUCCEEDED(result) ? std::wstring(buffer.data()) : std::wstring();
    return result;
  };
  std::wstring text;
  // The photo value reads as S_FALSE, as a null does, while its sibling Type still reads in full.
  EXPECT_EQ(read(L"PhotoCollection/Photo/Value", text), S_FALSE);
  EXPECT_EQ(read(L"PhotoCollection/Photo/Type", text), S_OK);
  EXPECT_EQ(text, L"UserTile");
  EXPECT_EQ(read(L"NameCollection/Name/FormattedName", text), S_OK);
  // The escaped quotation marks come back as plain quotes.
  EXPECT_EQ(text, L"Zo\u00eb \"Zo\" \u00d8deg\u00e5rd");
  EXPECT_EQ(read(L"EmailAddressCollection/EmailAddress/Address", text), S_OK);
  EXPECT_EQ(text, L"zoe@example.com");
  EXPECT_EQ(read(L"Notes/Text", text), S_OK);
  EXPECT_EQ(text.size(), kept.size());
}

// A property is read where it lies, whatever else the contact holds: the last of many
// addresses, a name of many characters.
TEST_F(ContactsTest, ManyAddressesAndLongValuesAreReadWhole) {
  std::string addresses;
  for (int i = 1; i <= 5000; ++i)
    addresses += (i > 1 ? "," : "") + std::string(R"({"Type": "SMTP", "Address": "a)") +
                 std::to_string(i) + "@example.com\"}";
  const std::string name(100000, 'n');
  Write("many.contact", R"({"NameCollection": {"Name": {"FormattedName": ")" + name +
                            R"("}}, "EmailAddressCollection": {"EmailAddress": [)" + addresses +
                            "]}}");
  const Ref<IContactCollection> collection = Collection();
  ASSERT_EQ(collection->Next(), S_OK);
  const Ref<IContactProperties> properties = Current(collection.get());
  // 100,001 places: the 100,000-character name and its terminator, reused for the address reads.
  std::vector<wchar_t> buffer(name.size() + 1);
  DWORD required = 0;
  EXPECT_EQ(properties->GetString(L"EmailAddressCollection/EmailAddress[5000]/Address", 0,
                                  buffer.data(), static_cast<DWORD>(buffer.size()), &required),
            S_OK);
  EXPECT_EQ(std::wstring(buffer.data()), L"a5000@example.com");
  EXPECT_EQ(properties->GetString(L"NameCollection/Name/FormattedName", 0, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), &required),
            S_OK);
  EXPECT_EQ(required, name.size() + 1);
  // There are 5,000 addresses, so [5001] is past the end.
  EXPECT_EQ(properties->GetString(L"EmailAddressCollection/EmailAddress[5001]/Address", 0,
                                  buffer.data(), static_cast<DWORD>(buffer.size()), &required),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace Quillbeacon::Platform
