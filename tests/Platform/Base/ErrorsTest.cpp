#include "Platform/Base/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace Quillbeacon::Platform {
namespace {

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seen_elsewhere = 99;
  std::thread([&] { seen_elsewhere = GetLastError(); }).join();
  EXPECT_EQ(seen_elsewhere, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, MapsErrnoToWin32Codes) {
  const std::pair<int, DWORD> cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},    {EACCES, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS},    {EBUSY, ERROR_SHARING_VIOLATION},
      {EINVAL, ERROR_INVALID_PARAMETER}, {ENOSPC, ERROR_DISK_FULL},
      {ETIMEDOUT, ERROR_TIMEOUT},        {0, ERROR_SUCCESS},
  };
  for (const auto& [error_number, code] : cases) {
    EXPECT_EQ(Win32ErrorFromErrno(error_number), code) << error_number;
  }
}

TEST(FormatMessage, SystemTableAnswersWin32CodesAndTheirHresults) {
  std::wstring plain, from_hresult;
  ASSERT_NE(FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, plain), 0u);
  EXPECT_EQ(plain, L"Access is denied.\r\n");
  ASSERT_NE(
      FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                    static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0, from_hresult),
      0u);
  EXPECT_EQ(from_hresult, plain);
}

TEST(FormatMessage, WinInetCodesNeedTheModule) {
  const MessageModule* wininet = GetMessageModuleHandle(L"WinINet.DLL");
  ASSERT_NE(wininet, nullptr);
  EXPECT_EQ(GetMessageModuleHandle(L"kernel32.dll"), nullptr);

  std::wstring text;
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INTERNET_TIMEOUT, 0, text),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_NE(FormatMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, wininet,
                          ERROR_INTERNET_TIMEOUT, 0, text),
            0u);
  EXPECT_EQ(text, L"The operation timed out.\r\n");
}

TEST(FormatMessage, UnknownCodeFailsWithMessageNotFound) {
  std::wstring text = L"unchanged";
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7777, 0, text), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(text, L"unchanged");
}

}  // namespace
}  // namespace Quillbeacon::Platform
