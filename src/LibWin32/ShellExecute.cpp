#include "LibWin32/ShellExecute.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Process.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon::Win32 {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kDefaultOpener = L"/usr/bin/xdg-open";
constexpr std::intptr_t kStarted = 42;

bool IsAsciiAlpha(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// "scheme:" with a scheme of at least two characters, as a URL begins.
bool IsUrl(std::wstring_view text) {
  if (text.empty() || !IsAsciiAlpha(text[0]))
    return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L':')
      return i >= 2;
    if (!IsAsciiAlpha(c) && !(c >= L'0' && c <= L'9') && c != L'+' && c != L'-' && c != L'.')
      return false;
  }
  return false;
}

bool IsOpenVerb(const wchar_t* operation) {
  if (operation == nullptr || operation[0] == L'\0')
    return true;
  return Platform::AsciiEqualNoCase(operation, L"open");
}

}  // namespace

std::wstring GetOpenerPath() {
  const char* opener = std::getenv("QUILLBEACON_OPENER");
  if (opener == nullptr || opener[0] == '\0')
    return kDefaultOpener;
  return FromUtf8Lenient(opener);
}

std::intptr_t ShellExecuteW(const void* /*owner*/, const wchar_t* operation, const wchar_t* file,
                            const wchar_t* /*parameters*/, const wchar_t* directory, int /*show*/) {
  if (!IsOpenVerb(operation))
    return SE_ERR_NOASSOC;
  if (file == nullptr || file[0] == L'\0')
    return SE_ERR_FNF;

  std::wstring item = file;
  if (!IsUrl(item)) {
    try {
      fs::path path = ToPath(item);
      // A relative item becomes absolute, so nothing in it can read as an option of the opener.
      if (path.is_relative()) {
        std::error_code error;
        const fs::path base = directory != nullptr && directory[0] != L'\0'
                                  ? ToPath(directory)
                                  : fs::current_path(error);
        if (error)
          return SE_ERR_FNF;
        path = fs::absolute(base / path, error);
        if (error)
          return SE_ERR_FNF;
      }
      std::error_code error;
      if (!fs::exists(path, error))
        return SE_ERR_FNF;
      item = FromPath(path);
    } catch (const Exception&) {
      return SE_ERR_FNF;  // not a name this system can hold
    }
  }

  // The opener must not come from a search path; Win32::CreateProcessW refuses a relative one.
  const Win32::ExitCode started = Win32::CreateProcessW(GetOpenerPath(), {item}, false);
  return started ? kStarted : SE_ERR_NOASSOC;
}

}  // namespace Quillbeacon::Win32
