// The contacts source (WindowsContactsNamesifter.cpp): how it reads a property into its growing
// buffer, against a scripted contact, and its failures against the contact manager the project
// builds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/JSON.h"
#include "LibWin32/Com.h"
#include "Namesifter/WindowsContactsNamesifter.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

// A contact whose paths answer scripted results. A text value is given as the contact
// manager gives it (the size asked for counts the terminator); it may grow by `growth`
// characters after each read, as a value changed by someone else would.
class ScriptedProperties final : public ComObject<IContactProperties> {
 public:
  struct Answer {
    HRESULT result = S_OK;
    std::wstring text;
  };

  HRESULT GetString(const wchar_t* path, DWORD flags, wchar_t* buffer, DWORD size,
                    DWORD* required) override {
    EXPECT_EQ(flags, 0u);
    sizes.push_back(size);
    const auto found = answers.find(path);
    if (found == answers.end())
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    Answer& answer = found->second;
    if (answer.result != S_OK)
      return answer.result;
    const std::wstring text = answer.text;
    answer.text += std::wstring(growth, L'+');
    *required = static_cast<DWORD>(text.size() + 1);
    if (size < text.size() + 1)
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return S_OK;
  }

  std::map<std::wstring, Answer> answers;
  std::size_t growth = 0;
  std::vector<DWORD> sizes;  // the buffer sizes it was handed, in order
};

struct Read {
  bool found;
  std::wstring text;
};

Read ReadProperty(ScriptedProperties& properties, const std::wstring& path,
                  std::vector<wchar_t>& buffer) {
  const bool found = WindowsContactsNamesifter::GetContactProperty(&properties, path, buffer);
  return {found, found ? std::wstring(buffer.data()) : std::wstring()};
}

TEST(ContactPropertyTest, ALongValueGrowsTheBufferOnceAndTheGrownBufferServesTheNextReads) {
  const std::wstring name(60, L'\u00e9');
  InterfacePtr<ScriptedProperties> properties(new ScriptedProperties);
  properties->answers[L"NameCollection/Name[1]/FormattedName"] = {S_OK, name};
  properties->answers[L"EmailAddressCollection/EmailAddress[1]/Type"] = {S_OK, L"SMTP"};
  std::vector<wchar_t> buffer(50);
  const Read read =
      ReadProperty(*properties.get(), L"NameCollection/Name[1]/FormattedName", buffer);
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.text, name);
  EXPECT_EQ(buffer.size(), 61u);
  EXPECT_EQ(
      ReadProperty(*properties.get(), L"EmailAddressCollection/EmailAddress[1]/Type", buffer).text,
      L"SMTP");
  EXPECT_EQ(properties->sizes, (std::vector<DWORD>{50, 61, 61}));
}

TEST(ContactPropertyTest, AMissingOrUnreadableValueIsNoValue) {
  Testing::LogCapture log;
  InterfacePtr<ScriptedProperties> properties(new ScriptedProperties);
  properties->answers[L"present"] = {S_FALSE, L""};
  properties->answers[L"broken"] = {E_FAIL, L""};
  std::vector<wchar_t> buffer(50);
  for (const wchar_t* path : {L"absent", L"present", L"broken"})
    EXPECT_FALSE(ReadProperty(*properties.get(), path, buffer).found) << path;
  EXPECT_TRUE(log.Contains("Couldn read contact property because: "));

  // A value that has grown again between the two reads counts as unreadable.
  properties->answers[L"growing"] = {S_OK, std::wstring(70, L'x')};
  properties->growth = 5;
  EXPECT_FALSE(ReadProperty(*properties.get(), L"growing", buffer).found);
}

TEST(ContactsSourceTest, FailsWhereTheContactsFolderCannotBe) {
  Testing::TempEnvironment environment;
  Win32::CoInit com(COINIT_APARTMENTTHREADED);
  // No folder yet: no contacts.
  json::Array contacts;
  ContactList list(contacts);
  WindowsContactsNamesifter().Load({}, L"", list);
  EXPECT_EQ(json::ToString(contacts), L"[]");
  EXPECT_TRUE(WindowsContactsNamesifter().Initialize({}));
  // A file where the folder goes.
  Testing::WriteFile(environment.home() / "Contacts", "");
  EXPECT_FALSE(WindowsContactsNamesifter().Initialize({}));
  try {
    WindowsContactsNamesifter().Load({}, L"", list);
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.code(), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  }
}

}  // namespace
}  // namespace Quillbeacon
