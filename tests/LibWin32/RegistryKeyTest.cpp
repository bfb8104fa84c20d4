#include "LibWin32/RegistryKey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/KernelChildProcess.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

const std::string kReg = REG_TOOL;
constexpr const wchar_t* kKey = L"Software\\Quillbeacon";

// Runs the call and answers the text and code of the Exception it raised ("" when none).
template <typename Call>
std::pair<std::string, std::int32_t> Raised(Call call) {
  try {
    call();
  } catch (const Exception& exception) {
    return {exception.what(), exception.code()};
  }
  return {"", 0};
}

// Writes raw bytes as another writer might have.
void WriteRaw(const wchar_t* name, DWORD type, const Bytes& data) {
  HKEY key{};
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class RegistryKeyTest : public ::testing::Test {
 protected:
  Bytes Stored(RegistryKey& key, const std::wstring& name, DWORD expected_type) {
    Bytes data;
    DWORD type = 0;
    key.QueryValue(name, data, type);
    EXPECT_EQ(type, expected_type);
    return data;
  }

  Testing::TempEnvironment environment_;
};

TEST_F(RegistryKeyTest, StringsRoundTripWithTheirTerminator) {
  struct Case {
    std::wstring text;
    std::size_t bytes;
  };
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
  for (const Case& c : {Case{L"abc", 8}, Case{L"", 2}, Case{L"\U0001D11Ex", 8},
                        Case{L"s\u00f6meone@example.com", 40}}) {
    key.SetStringValue(L"Email", c.text);
    const Bytes data = Stored(key, L"Email", REG_SZ);
    EXPECT_EQ(data.size(), c.bytes);
    EXPECT_EQ(data.back(), 0);
    EXPECT_EQ(key.GetStringValue(L"Email"), c.text);
  }
}

TEST_F(RegistryKeyTest, DwordsRoundTripAsFourLittleEndianBytes) {
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
  for (DWORD value : {0u, 3u, 0x12345678u, 0xFFFFFFFFu}) {
    key.SetDwordValue(L"mode", value);
    EXPECT_EQ(
        Stored(key, L"mode", REG_DWORD),
        (Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}));
    EXPECT_EQ(key.GetDwordValue(L"mode"), value);
  }
}

TEST_F(RegistryKeyTest, EmptyNameIsTheDefaultValue) {
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
  key.SetStringValue(L"", L"default text");
  HKEY raw{};
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &raw), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(raw, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 26u);
  RegCloseKey(raw);
  EXPECT_EQ(key.GetStringValue(L""), L"default text");
  key.DeleteValue(L"");
  EXPECT_EQ(Raised([&] { key.GetStringValue(L""); }).second, 2);
}

TEST_F(RegistryKeyTest, WrongTypeRaisesAndTheKeyStaysUsable) {
  Testing::LogCapture log;
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
  key.SetStringValue(L"Email", L"someone@example.com");
  key.SetDwordValue(L"mode", 3);
  WriteRaw(L"Blob", REG_BINARY, {1, 2, 3, 4});

  EXPECT_EQ(Raised([&] { key.GetDwordValue(L"Email"); }),
            std::make_pair(std::string("Value isn't a REG_DWORD"), 0));
  EXPECT_EQ(Raised([&] { key.GetDwordValue(L"Blob"); }).first, "Value isn't a REG_DWORD");
  EXPECT_EQ(Raised([&] { key.GetStringValue(L"mode"); }),
            std::make_pair(std::string("Value isn't a REG_SZ or REG_EXPAND_SZ"), 0));
  EXPECT_TRUE(log.Contains("Value isn't a REG_SZ or REG_EXPAND_SZ"));

  EXPECT_EQ(key.GetStringValue(L"Email"), L"someone@example.com");
  EXPECT_EQ(key.GetDwordValue(L"mode"), 3u);
}

TEST_F(RegistryKeyTest, ExpandStringIsReturnedUnexpanded) {
  WriteRaw(L"Path", REG_EXPAND_SZ,
           {'%', 0, 'T', 0, 'E', 0, 'M', 0, 'P', 0, '%', 0, '\\', 0, 'x', 0, 0, 0});
  RegistryKey key;
  key.OpenKey(HKEY_CURRENT_USER, kKey, KEY_READ);
  EXPECT_EQ(key.GetStringValue(L"Path"), L"%TEMP%\\x");
}

TEST_F(RegistryKeyTest, AnExpandedReadExpandsOnlyExpandStrings) {
  environment_.Set("QB_TEMP", "/tmp/\xc3\xa9t\xc3\xa9");
  const Bytes text = {'%', 0, 'Q', 0, 'B', 0, '_', 0, 'T', 0, 'E', 0,
                      'M', 0, 'P', 0, '%', 0, '/', 0, 'x', 0, 0,   0};
  WriteRaw(L"Expand", REG_EXPAND_SZ, text);
  WriteRaw(L"Plain", REG_SZ, text);
  WriteRaw(L"Number", REG_DWORD, {1, 0, 0, 0});
  RegistryKey key;
  key.OpenKey(HKEY_CURRENT_USER, kKey, KEY_READ);
  EXPECT_EQ(key.GetExpandedStringValue(L"Expand"), L"/tmp/\u00e9t\u00e9/x");
  EXPECT_EQ(key.GetExpandedStringValue(L"Plain"), L"%QB_TEMP%/x");
  EXPECT_EQ(Raised([&] { key.GetExpandedStringValue(L"Number"); }),
            std::pair(std::string("Value isn't a REG_SZ or REG_EXPAND_SZ"), 0));
  EXPECT_EQ(Raised([&] { key.GetExpandedStringValue(L"Missing"); }).second, 2);
}

TEST_F(RegistryKeyTest, MissingThingsRaiseWindowsErrorTwo) {
  RegistryKey missing;
  EXPECT_EQ(Raised([&] { missing.OpenKey(HKEY_CURRENT_USER, L"Software\\Nobody", KEY_READ); }),
            std::make_pair(std::string("Couldn't RegOpenKeyEx"), 2));

  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
  const auto expected = std::make_pair(std::string("Couldn't RegQueryValueEx"), 2);
  Bytes data;
  DWORD type = 0;
  EXPECT_EQ(Raised([&] { key.QueryValue(L"Cookie", data, type); }), expected);
  EXPECT_EQ(Raised([&] { key.GetStringValue(L"Cookie"); }), expected);
  EXPECT_EQ(Raised([&] { key.GetDwordValue(L"Cookie"); }), expected);
  EXPECT_EQ(Raised([&] { key.DeleteValue(L"Cookie"); }),
            std::make_pair(std::string("Couldn't RegDeleteValue"), 2));
  try {
    key.GetStringValue(L"Cookie");
  } catch (const WindowsError&) {
    SUCCEED();
  }
}

TEST_F(RegistryKeyTest, WindowsFailuresCarryTheReturnedStatus) {
  RegistryKey reader;
  reader.CreateKey(HKEY_CURRENT_USER, kKey, KEY_READ);
  EXPECT_EQ(Raised([&] { reader.SetStringValue(L"Email", L"x"); }),
            std::make_pair(std::string("Couldn't RegSetValueEx"), 5));
  EXPECT_EQ(Raised([&] { reader.SetDwordValue(L"mode", 1); }),
            std::make_pair(std::string("Couldn't RegSetValueEx"), 5));

  environment_.Set("QUILLBEACON_REGISTRY_DIR", (environment_.home() / "elsewhere").string());
  Testing::WriteFile(environment_.home() / "elsewhere", "a file where the folder goes");
  RegistryKey broken;
  EXPECT_EQ(Raised([&] { broken.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS); }),
            std::make_pair(std::string("Couldn't RegCreateKeyEx"),
                           static_cast<std::int32_t>(ERROR_CANTOPEN)));
  // No key open: the handle is refused.
  RegistryKey none;
  EXPECT_EQ(Raised([&] { none.GetDwordValue(L"mode"); }).second,
            static_cast<std::int32_t>(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryKeyTest, CreateKeyLogsTheRootAsEightHexDigits) {
  Testing::LogCapture log;
  RegistryKey user;
  user.CreateKey(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins\\Outlook", KEY_ALL_ACCESS);
  RegistryKey machine;
  machine.CreateKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Office\\14.0", KEY_READ);
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre(
                  "Creating registry key: '80000001\\Software\\Quillbeacon\\Plugins\\Outlook'",
                  "Creating registry key: '80000002\\SOFTWARE\\Microsoft\\Office\\14.0'"));
  EXPECT_THAT(log.Levels(), ::testing::ElementsAre(2, 2));

  // Intermediate keys exist, under any spelling.
  EXPECT_TRUE(RegistryKey::KeyExists(HKEY_CURRENT_USER, L"software\\QUILLBEACON\\plugins"));
  RegistryKey opened;
  opened.OpenKey(HKEY_CURRENT_USER, L"SOFTWARE\\quillbeacon\\Plugins\\OUTLOOK", KEY_READ);
}

TEST_F(RegistryKeyTest, KeyExistsNeverRaises) {
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, L"Software\\Clients\\Mail\\Microsoft Outlook", KEY_ALL_ACCESS);
  EXPECT_TRUE(
      RegistryKey::KeyExists(HKEY_CURRENT_USER, L"Software\\Clients\\Mail\\Microsoft Outlook"));
  EXPECT_FALSE(RegistryKey::KeyExists(HKEY_CURRENT_USER, L"Software\\Clients\\Mail\\Other"));
  EXPECT_FALSE(RegistryKey::KeyExists(HKEY_CURRENT_USER, L"Software\\\\Bad"));
  // Present but not readable by this user.
  ASSERT_EQ(RegSetKeyAccessDenied(HKEY_CURRENT_USER, L"Software\\Clients", true), ERROR_SUCCESS);
  EXPECT_FALSE(RegistryKey::KeyExists(HKEY_CURRENT_USER, L"Software\\Clients"));

  environment_.Set("QUILLBEACON_REGISTRY_DIR", (environment_.home() / "elsewhere").string());
  Testing::WriteFile(environment_.home() / "elsewhere", "a file where the folder goes");
  EXPECT_FALSE(RegistryKey::KeyExists(HKEY_CURRENT_USER, L"Software"));
}

// Values another writer stored in shapes this class never writes.
TEST_F(RegistryKeyTest, OddlyStoredValuesAreReadSafely) {
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
  struct StringCase {
    const wchar_t* name;
    Bytes data;
    std::wstring text;
  };
  for (const StringCase& c : {
           // Without terminator: the last character is kept.
           StringCase{L"Unterminated", {'a', 0, 'b', 0, 'c', 0}, L"abc"},
           // A half character at the end is ignored.
           StringCase{L"Odd", {'a', 0, 'b', 0, 'c', 0, 0, 0, 'z'}, L"abc"},
           StringCase{L"OneByte", {'z'}, L""},
           StringCase{L"NoData", {}, L""},
           // Only one terminator is taken off.
           StringCase{L"TwoNulls", {'a', 0, 0, 0, 0, 0}, std::wstring(L"a\0", 2)},
       }) {
    WriteRaw(c.name, REG_SZ, c.data);
    EXPECT_EQ(key.GetStringValue(c.name), c.text) << testing::PrintToString(std::wstring(c.name));
  }

  for (const Bytes& data : {Bytes{}, Bytes{1}, Bytes{1, 2, 3}}) {
    WriteRaw(L"Short", REG_DWORD, data);
    EXPECT_EQ(Raised([&] { key.GetDwordValue(L"Short"); }).first, "Value isn't a REG_DWORD")
        << data.size() << " bytes";
  }
  WriteRaw(L"Long", REG_DWORD, {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF});
  EXPECT_EQ(key.GetDwordValue(L"Long"), 0x12345678u);
}

// A value that grows between the size query and the read is read again, not reported as a
// failure.
TEST_F(RegistryKeyTest, ValueChangingSizeWhileReadIsStillRead) {
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
  const std::wstring small = L"s";
  const std::wstring large(1000, L'L');
  key.SetStringValue(L"Cookie", small);

  std::atomic<bool> stop = false;
  std::thread writer([&] {
    RegistryKey other;
    other.OpenKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
    for (int i = 0; !stop; ++i)
      other.SetStringValue(L"Cookie", i % 2 ? large : small);
  });
  int failures = 0;
  for (int i = 0; i < 300; ++i) {
    try {
      const std::wstring text = key.GetStringValue(L"Cookie");
      EXPECT_TRUE(text == small || text == large);
    } catch (const Exception&) {
      ++failures;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(RegistryKeyTest, ValuesCrossProcesses) {
  RegistryKey key;
  key.CreateKey(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
  key.SetStringValue(L"Email", L"someone@example.com");
  auto run = Testing::Run({kReg, "query", "HKCU\\Software\\Quillbeacon", "/v", "Email"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.output, HasSubstr("    Email    REG_SZ    someone@example.com\n"));

  run = Testing::Run({kReg, "add", "HKCU\\Software\\Quillbeacon\\Plugins", "/v", "mode", "/t",
                      "REG_DWORD", "/d", "2"});
  ASSERT_EQ(run.exit_code, 0);
  run = Testing::Run({kReg, "add", "HKCU\\Software\\Quillbeacon", "/v", "ButtonPluginPath", "/d",
                      "/opt/Quillbeacon/photoviewer-button"});
  ASSERT_EQ(run.exit_code, 0);
  RegistryKey plugins;
  plugins.OpenKey(HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins", KEY_READ);
  EXPECT_EQ(plugins.GetDwordValue(L"mode"), 2u);
  EXPECT_EQ(key.GetStringValue(L"ButtonPluginPath"), L"/opt/Quillbeacon/photoviewer-button");
}

}  // namespace
}  // namespace Quillbeacon
