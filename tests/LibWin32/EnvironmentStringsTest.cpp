#include "LibWin32/EnvironmentStrings.h"

#include <gtest/gtest.h>

#include <string>

#include "Helpers/TempFolder.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Win32 {
namespace {

TEST(EnvironmentStringsTest, ExpandsTheReferencesOfSetVariablesOnly) {
  Testing::TempEnvironment environment;
  environment.Set("QB_FOLDER", "/opt/d\xc3\xa9j\xc3\xa0 vu");
  environment.Set("QB_EMPTY", "");
  environment.Set("QB_LONG", std::string(5000, 'x'));
  ::unsetenv("QB_UNSET");
  struct Case {
    std::wstring text;
    std::wstring expanded;
  };
  const Case cases[] = {
      {L"", L""},
      {L"%QB_FOLDER%/wab32.so", L"/opt/d\u00e9j\u00e0 vu/wab32.so"},
      {L"%QB_FOLDER%%QB_EMPTY%!", L"/opt/d\u00e9j\u00e0 vu!"},
      {L"%QB_UNSET%/x", L"%QB_UNSET%/x"},
      {L"%qb_folder%", L"%qb_folder%"},  // Linux's names have a case
      {L"%QB_UNSET%QB_FOLDER%", L"%QB_UNSET/opt/d\u00e9j\u00e0 vu"},
      {L"100% sure", L"100% sure"},
      {L"%%", L"%%"},
      {L"%QB_LONG%", std::wstring(5000, L'x')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExpandEnvironmentStringsW(c.text), c.expanded) << c.text;
}

TEST(EnvironmentStringsTest, ASmallBufferGetsTheSizeNeededAndIsLeftAlone) {
  wchar_t buffer[4] = {L'a', L'b', L'c', L'\0'};
  EXPECT_EQ(Platform::ExpandEnvironmentStringsW(L"12345", buffer, 4), 6u);
  EXPECT_EQ(std::wstring(buffer), L"abc");
  EXPECT_EQ(Platform::ExpandEnvironmentStringsW(L"123", buffer, 4), 4u);
  EXPECT_EQ(std::wstring(buffer), L"123");
  EXPECT_EQ(Platform::ExpandEnvironmentStringsW(nullptr, buffer, 4), 0u);
  EXPECT_EQ(Platform::GetLastError(), Platform::ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace Quillbeacon::Win32
