#pragma once
// The exception family of the program, the raise helper that logs every throw, the forms in
// which exceptions are written into log lines, and the lookup of error-message texts.

#include <cstdint>
#include <exception>
#include <ostream>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Base/Errors.h"

namespace Quillbeacon {

// The base of every error the program's own code throws: a text (kept as UTF-8, returned by
// what()) and a signed 32-bit code, 0 unless given.
class Exception : public std::runtime_error {
 public:
  static constexpr const wchar_t* kTypeName = L"Exception";

  explicit Exception(std::wstring_view text);
  Exception(std::int32_t code, std::wstring_view text);

  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

// A failed Windows call: the code is a Windows error code or an HRESULT; the text names the
// failing call or begins "Couldn't ".
class WindowsError : public Exception {
 public:
  static constexpr const wchar_t* kTypeName = L"WindowsError";

  WindowsError(std::int32_t code, std::wstring_view text) : Exception(code, text) {}
  WindowsError(Platform::DWORD code, std::wstring_view text)
      : Exception(static_cast<std::int32_t>(code), text) {}

  // Reads the calling thread's last error before anything else can change it.
  static WindowsError FromLastError(std::wstring_view text);
};

// A failed web-service request: the HTTP status or a transport code (900, 901, 999).
class ServiceError : public Exception {
 public:
  static constexpr const wchar_t* kTypeName = L"ServiceError";

  ServiceError(std::int32_t status, std::wstring_view text) : Exception(text), status_(status) {}
  std::int32_t status() const noexcept { return status_; }

 private:
  std::int32_t status_;
};

// A failure of the image library, with its GDI+ status number.
class GdiplusError : public Exception {
 public:
  static constexpr const wchar_t* kTypeName = L"GdiplusError";

  GdiplusError(int status, std::wstring_view text) : Exception(text), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A photo over the upload limit, with its size in bytes.
class PhotoTooBigError : public Exception {
 public:
  static constexpr const wchar_t* kTypeName = L"PhotoTooBigError";

  explicit PhotoTooBigError(std::uint64_t size) : Exception(L"Photo too big."), size_(size) {}
  std::uint64_t size() const noexcept { return size_; }

 private:
  std::uint64_t size_;
};

// A write that found its disk full. Space comes back when the user frees some, so the work that
// met it is kept and tried again later, never counted as failed for good.
class DiskFullError : public Exception {
 public:
  static constexpr const wchar_t* kTypeName = L"DiskFullError";

  explicit DiskFullError(std::wstring_view text)
      : Exception(static_cast<std::int32_t>(Platform::ERROR_DISK_FULL), text) {}
};

// Writes the line "Exception raised - <type> - <exception>" at level 1, then throws a copy of
// the exception with its own type. Every throw of the family goes through here.
void LogRaise(const wchar_t* type_name, const Exception& exception,
              const std::source_location& where);

template <typename E>
[[noreturn]] void Raise(const E& exception,
                        const std::source_location& where = std::source_location::current()) {
  LogRaise(E::kTypeName, exception, where);
  throw exception;
}

// "'text' (code)" when the code is 0, else "'text' (code:message)"; the code unsigned.
std::wostream& operator<<(std::wostream& stream, const Exception& exception);
// "'what()'" for any standard exception.
std::wostream& operator<<(std::wostream& stream, const std::exception& exception);
// A narrow text taken as UTF-8.
std::wostream& operator<<(std::wostream& stream, const char* text);

// The program's FormatMessage: a code in the WinINet range (12000 to 12175) is looked up in
// "wininet.dll"'s table before the system's. Raises WindowsError "FormatMessage" when no table
// has the message.
std::wstring FormatMessageW(Platform::DWORD flags, const Platform::MessageModule* source,
                            Platform::DWORD message_id, Platform::DWORD language_id);

// The system's message for a code without trailing line breaks; "Error #<code>" when there is
// none. Never raises.
std::wstring GetErrorMessage(std::int32_t code);

}  // namespace Quillbeacon
