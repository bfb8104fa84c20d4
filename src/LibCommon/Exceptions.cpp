#include "LibCommon/Exceptions.h"

#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon {
namespace {

std::wstring TrimTrailingLineBreaks(std::wstring text) {
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n'))
    text.pop_back();
  return text;
}

// The lookup behind FormatMessageW, reporting failure instead of raising.
bool LookUpMessage(Platform::DWORD flags, const Platform::MessageModule* source,
                   Platform::DWORD message_id, Platform::DWORD language_id, std::wstring& text) {
  if (message_id >= Platform::INTERNET_ERROR_BASE && message_id <= Platform::INTERNET_ERROR_LAST) {
    source = Platform::GetMessageModuleHandle(L"wininet.dll");
    flags |= Platform::FORMAT_MESSAGE_FROM_HMODULE | Platform::FORMAT_MESSAGE_ALLOCATE_BUFFER;
  } else {
    flags |= Platform::FORMAT_MESSAGE_ALLOCATE_BUFFER;
  }
  return Platform::FormatMessage(flags, source, message_id, language_id, text) != 0;
}

std::wstring Fallback(std::int32_t code) {
  return L"Error #" + std::to_wstring(code);
}

}  // namespace

// Exception texts are converted leniently: a raise must throw the exception it was given, not
// a conversion error about its text.
Exception::Exception(std::wstring_view text) : Exception(0, text) {}

Exception::Exception(std::int32_t code, std::wstring_view text)
    : std::runtime_error(ToUtf8Lenient(text)), code_(code) {}

WindowsError WindowsError::FromLastError(std::wstring_view text) {
  const Platform::DWORD error = Platform::GetLastError();
  return WindowsError(error, text);
}

void LogRaise(const wchar_t* type_name, const Exception& exception,
              const std::source_location& where) {
  if (!IsLogLevelEnabled(1))
    return;
  LogLine(where, 1).stream() << L"Exception raised - " << type_name << L" - " << exception;
}

std::wostream& operator<<(std::wostream& stream, const Exception& exception) {
  stream << L'\'' << FromUtf8Lenient(exception.what()) << L"' ("
         << static_cast<std::uint32_t>(exception.code());
  if (exception.code() != 0)
    stream << L':' << GetErrorMessage(exception.code());
  return stream << L')';
}

std::wostream& operator<<(std::wostream& stream, const std::exception& exception) {
  return stream << L'\'' << FromUtf8Lenient(exception.what()) << L'\'';
}

std::wostream& operator<<(std::wostream& stream, const char* text) {
  return stream << FromUtf8Lenient(text == nullptr ? std::string_view() : std::string_view(text));
}

std::wstring FormatMessageW(Platform::DWORD flags, const Platform::MessageModule* source,
                            Platform::DWORD message_id, Platform::DWORD language_id) {
  std::wstring text;
  if (!LookUpMessage(flags, source, message_id, language_id, text)) {
    Raise(WindowsError::FromLastError(L"FormatMessage"));
  }
  return text;
}

std::wstring GetErrorMessage(std::int32_t code) {
  // A failed lookup is logged as a raise, and that log line writes the lookup's own error code
  // with its message. The nested lookup must neither raise nor log, or a table that lacks both
  // messages would recurse without end.
  thread_local int depth = 0;
  const auto id = static_cast<Platform::DWORD>(code);
  if (depth > 0) {
    std::wstring text;
    if (!LookUpMessage(Platform::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, id, 0, text)) {
      return Fallback(code);
    }
    return TrimTrailingLineBreaks(std::move(text));
  }
  ++depth;
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  try {
    return TrimTrailingLineBreaks(
        FormatMessageW(Platform::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, id, 0));
  } catch (...) {
    return Fallback(code);
  }
}

}  // namespace Quillbeacon
