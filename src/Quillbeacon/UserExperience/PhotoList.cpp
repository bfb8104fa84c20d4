#include "Quillbeacon/UserExperience/PhotoList.h"

#include <filesystem>
#include <system_error>

#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibWin32/ShellLink.h"

namespace Quillbeacon {

namespace {

constexpr std::wstring_view kFileScheme = L"file://";
// As many links as the system itself follows before it calls the chain a loop.
constexpr int kMaxLinkHops = 40;

bool IsFileUrl(const std::wstring& url) {
  return StartsWithNoCase(url, kFileScheme, kFileScheme.size());
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9')
    return c - L'0';
  if (c >= L'a' && c <= L'f')
    return c - L'a' + 10;
  if (c >= L'A' && c <= L'F')
    return c - L'A' + 10;
  return -1;
}

// The text with its %XX escapes read as UTF-8 bytes; false when an escape is malformed or the
// bytes are not UTF-8.
bool PercentDecoded(const std::wstring& text, std::wstring& decoded) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'%') {
      bytes += ToUtf8(std::wstring_view(&text[i], 1));
      continue;
    }
    if (i + 2 >= text.size())
      return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0)
      return false;
    bytes += static_cast<char>(high * 16 + low);
    i += 2;
  }
  try {
    decoded = FromUtf8(bytes);
  } catch (...) {
    return false;
  }
  return true;
}

bool Exists(const std::wstring& path) {
  std::error_code error;
  return std::filesystem::symlink_status(ToPath(path), error).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace

std::wstring FileName(std::wstring_view path_or_url) {
  const std::size_t slash = path_or_url.find_last_of(L'/');
  return std::wstring(slash == std::wstring_view::npos ? path_or_url
                                                       : path_or_url.substr(slash + 1));
}

std::wstring FileExtension(std::wstring_view path) {
  const std::wstring name = FileName(path);
  const std::size_t dot = name.find_last_of(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

bool IsShortcut(const std::wstring& path) {
  if (ToLower(FileExtension(path)) == L".lnk")
    return true;
  std::error_code error;
  return std::filesystem::is_symlink(ToPath(path), error);
}

namespace {

// A shortcut's final target: links followed until one names a file that is no shortcut.
// Raises for a link that cannot be read, a chain that does not end, a target that is not a
// file.
std::wstring FinalTarget(std::wstring path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    path = ShellLink(path).path();
    if (path.empty())
      Raise(Exception(L"The shortcut has no target."));
    if (!IsShortcut(path)) {
      std::error_code error;
      if (!std::filesystem::is_regular_file(ToPath(path), error))
        Raise(Exception(L"The shortcut's target is not a file."));
      return path;
    }
  }
  Raise(Exception(L"Too many levels of shortcuts."));
}

json::Array Photos(const json::Object& bundle) {
  return bundle.Has(L"photos") && bundle[L"photos"].kind() == json::Kind::Array
             ? bundle[L"photos"].AsArray()
             : json::Array();
}

// The photo's "url", false for an entry that has none as text.
bool PhotoUrl(const json::Array& photos, std::size_t i, std::wstring& url) {
  const json::ConstElement photo = photos[i];
  if (photo.kind() != json::Kind::Object)
    return false;
  const json::Object entry = photo.AsObject();
  if (!entry.Has(L"url") || entry[L"url"].kind() != json::Kind::String)
    return false;
  url = entry[L"url"].AsString();
  return true;
}

// The local path of a "file://" URL.
std::wstring FileUrlPath(const std::wstring& url) {
  std::wstring path = url.substr(kFileScheme.size());
  // Producers here write the path as it is; a URL from elsewhere may be percent-encoded. The
  // name as written wins when both forms exist.
  std::wstring decoded;
  if (path.find(L'%') != std::wstring::npos && !Exists(path) && PercentDecoded(path, decoded) &&
      Exists(decoded)) {
    return decoded;
  }
  return path;
}

}  // namespace

// Each check copies the photos it keeps into a new list, once each: removing them one by one
// from the list would move every later photo each time, which a list of tens of thousands makes
// last for seconds.

void ResolveShortcuts(json::Object& bundle, const PhotoReport& report) {
  const json::Array photos = Photos(bundle);
  json::Array kept;
  for (std::size_t i = 0; i < photos.Size(); ++i) {
    std::wstring url;
    if (!PhotoUrl(photos, i, url)) {
      report(url);
      continue;
    }
    std::wstring resolved;
    if (IsFileUrl(url)) {
      const std::wstring path = FileUrlPath(url);
      resolved = path;
      if (IsShortcut(path)) {
        try {
          resolved = FinalTarget(path);
        } catch (...) {
          report(url);
          continue;
        }
      }
    }
    kept.Insert(photos[i].AsValue());
    if (!resolved.empty() && resolved != url.substr(kFileScheme.size()))
      kept[kept.Size() - 1][L"url"] = std::wstring(kFileScheme) + resolved;
  }
  if (bundle.Has(L"photos"))
    bundle[L"photos"] = kept;
}

void RemoveUnsupported(json::Object& bundle, const PhotoReport& report) {
  const json::Array photos = Photos(bundle);
  json::Array kept;
  for (std::size_t i = 0; i < photos.Size(); ++i) {
    std::wstring url;
    if (!PhotoUrl(photos, i, url) ||
        (IsFileUrl(url) && !Config::IsSupportedExtension(FileExtension(FileUrlPath(url))))) {
      report(url);
      continue;
    }
    kept.Insert(photos[i].AsValue());
  }
  if (bundle.Has(L"photos"))
    bundle[L"photos"] = kept;
}

}  // namespace Quillbeacon
