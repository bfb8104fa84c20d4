/*
 * Loads content by content path into a stream, first from the page archive beside the program,
 * then from the resource module. LoadZipContent answers from the ContentCache before it opens the
 * archive, and keeps what it extracts while the cache's bound allows. LoadResourceContent maps the
 * path to a resource name and type and copies the locked resource. The Resources functions forward
 * to one ProgramContent for the program folder, and ServeResource turns a load into a status and a
 * content type.
 */
#include "Quillbeacon/PageInterface/Resources.h"

#include <system_error>
#include <vector>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Resources/Resources.h"
#include "Quillbeacon/Archive/UnzipArchive.h"

namespace Quillbeacon {

bool ContentCache::Find(const std::filesystem::path& path, std::string& out) const {
  std::lock_guard lock(lock_);
  const auto entry = entries_.find(path);
  if (entry == entries_.end())
    return false;
  out = entry->second;
  return true;
}

bool ContentCache::Insert(const std::filesystem::path& path, const std::string& bytes) {
  std::lock_guard lock(lock_);
  if (entries_.count(path) != 0)
    return true;
  // size_ never passes limit_, so the subtraction cannot wrap: with a 1000-byte bound and 900
  // bytes kept, 100 bytes fit and 101 are refused.
  if (bytes.size() > limit_ - size_)
    return false;
  entries_.emplace(path, bytes);
  size_ += bytes.size();
  return true;
}

std::uint64_t ContentCache::Size() const {
  std::lock_guard lock(lock_);
  return size_;
}

namespace {

constexpr const char* kArchiveName = "quillbeacon.ui";

// Resource name and type from the last element of a content path.
struct ResourceName {
  std::wstring name;
  Platform::ResourceId type = Platform::RT_HTML;
};

// "/connect.htm" gives the name "connect" of RT_HTML, and "framework/qb.js" gives "qb" of type
// "js"; the extension is lowered first, so ".HTM" is RT_HTML too.
ResourceName ResourceNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'/');
  const std::wstring element = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::size_t point = element.find_last_of(L'.');
  ResourceName result;
  result.name = element.substr(0, point);
  const std::wstring extension =
      point == std::wstring::npos ? std::wstring() : Platform::AsciiLowered(element.substr(point));
  if (extension != L".htm" && extension != L".html")
    result.type = Platform::ResourceId(extension.empty() ? extension : extension.substr(1));
  return result;
}

void WriteBytes(std::ostream& out, const char* data, std::size_t size) {
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

const std::uint64_t ProgramContent::kCacheLimit = QUILLBEACON_UI_CACHE_LIMIT;

ProgramContent::ProgramContent(std::filesystem::path program_folder, std::uint64_t cache_limit)
    : archive_(program_folder / kArchiveName), cache_(cache_limit) {}

bool ProgramContent::LoadContent(const std::wstring& path, std::ostream& out) {
  QB_LOG(3) << L"loading content: '" << path << L"'";
  // The archive comes first, so an archive entry shadows a resource with the same path.
  if (LoadZipContent(path, out))
    return true;
  if (Resources::LoadResourceContent(path, out))
    return true;
  QB_LOG(2) << L"content not found.";
  return false;
}

bool ProgramContent::LoadZipContent(const std::wstring& path, std::ostream& out) {
  // The key is the path as asked for, so spellings that differ in case are separate entries
  // holding the same bytes.
  const std::filesystem::path key = ToPath(path);
  std::string bytes;
  if (cache_.Find(key, bytes)) {
    WriteBytes(out, bytes.data(), bytes.size());
    return true;
  }
  std::error_code error;
  // A missing archive is not an error: false lets LoadContent fall back to the resource module.
  if (!std::filesystem::exists(archive_, error))
    return false;
  std::vector<char> entry;
  {
    UnzipArchive zip(archive_, QUILLBEACON_UI_ENTRY_LIMIT);
    if (!zip.Extract(Resources::ArchiveEntryName(path), Config::ui_archive_password(), entry))
      return false;
  }
  bytes.assign(entry.begin(), entry.end());
  // A full cache only loses the keeping; the bytes are still served.
  if (!cache_.Insert(key, bytes))
    QB_LOG(2) << L"content cache full: '" << path << L"' not kept.";
  WriteBytes(out, bytes.data(), bytes.size());
  QB_LOG(3) << bytes.size() << L" bytes loaded.";
  return true;
}

void ProgramContent::Term() const {
  QB_LOG(3) << L"Cache size: " << cache_.Size() << L" bytes.";
}

namespace Resources {

ProgramContent& Content() {
  // A function-local static, made on the first call for the program folder and shared by every
  // caller after that.
  static ProgramContent content(Config::program_folder());
  return content;
}

bool LoadContent(const std::wstring& path, std::ostream& out) {
  return Content().LoadContent(path, out);
}

bool LoadZipContent(const std::wstring& path, std::ostream& out) {
  return Content().LoadZipContent(path, out);
}

void Term() {
  Content().Term();
}

// "c:/pages/a.htm" gives "pages/a.htm" and "//a.htm" gives "a.htm". Backslashes after the drive
// are skipped as well, and the drive counts only when an ASCII letter comes before the colon.
std::wstring ArchiveEntryName(const std::wstring& path) {
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'a' && path[0] <= L'z') || (path[0] >= L'A' && path[0] <= L'Z')))
    start = 2;
  while (start < path.size() && (path[start] == L'/' || path[start] == L'\\'))
    ++start;
  return path.substr(start);
}

bool LoadResourceContent(const std::wstring& path, std::ostream& out) {
  const ResourceName resource = ResourceNameOf(path);
  const Platform::HRESMODULE module = Platform::GetResourceInstance();
  const Platform::HRSRC found = Platform::FindResourceW(module, resource.name, resource.type);
  // Each of the three platform steps can fail on its own; each failure logs the platform's error
  // text and answers false.
  if (found == nullptr) {
    QB_LOG(1) << L"::FindResource failed: " << GetErrorMessage(Platform::GetLastError());
    return false;
  }
  const Platform::HGLOBAL loaded = Platform::LoadResource(module, found);
  if (loaded == nullptr) {
    QB_LOG(1) << L"::LoadResource failed: " << GetErrorMessage(Platform::GetLastError());
    return false;
  }
  const void* data = Platform::LockResource(loaded);
  if (data == nullptr) {
    QB_LOG(1) << L"::LockResource failed: " << GetErrorMessage(Platform::GetLastError());
    return false;
  }
  WriteBytes(out, static_cast<const char*>(data), Platform::SizeofResource(module, found));
  return true;
}

std::wstring LoadStringW(std::uint32_t id) {
  std::wstring text;
  if (Platform::LoadStringW(Platform::GetResourceInstance(), id, text) == 0) {
    QB_LOG(1) << L"string resource (" << id << L") not found.";
    return std::wstring();
  }
  return text;
}

}  // namespace Resources

bool ServeResource(ProgramContent& content, const std::wstring& path, std::ostream& body,
                   std::int32_t& status, std::wstring& content_type,
                   const std::function<std::wstring(const std::wstring&)>& mime_type) {
  // On failure only the status is set; the body and the content type stay as they were.
  if (!content.LoadContent(path, body)) {
    status = 404;
    return false;
  }
  content_type = mime_type(path);
  status = 200;
  return true;
}

}  // namespace Quillbeacon
