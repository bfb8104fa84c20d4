#pragma once
// The pages, scripts, styles, pictures and texts the program shows: first from the page archive
// "quillbeacon.ui" beside the program, otherwise from the resource module. What came from the
// archive is kept in a cache for the rest of the run: the program's content, and its cache, are
// the process's.
//
// A content path is the name a caller asks for, with forward slashes: "/connect.htm" (a page the
// browser requests), "framework/qb.js". In the archive it is the entry of that name without its
// leading slashes; in the resource module it is the last element up to its last point, of type
// RT_HTML for ".htm" and ".html", else of the extension's type ("js", "png").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace Quillbeacon {

// Archive content by content path, bounded in bytes: pages, scripts and pictures are small,
// and one entry can be asked for under many spellings ("/a.htm", "/A.HTM", "//a.htm").
// Entries are never removed or replaced; once the bound is reached, more content is served but
// no longer kept.
class ContentCache {
 public:
  explicit ContentCache(std::uint64_t limit) : limit_(limit) {}

  // The cached bytes into `out`; false when the path is not cached.
  bool Find(const std::filesystem::path& path, std::string& out) const;
  // Keeps the bytes unless the path is cached already (the first insert wins) or they would
  // take the cache over its bound; answers whether they are cached now.
  bool Insert(const std::filesystem::path& path, const std::string& bytes);
  // The bytes of every cached entry.
  std::uint64_t Size() const;

 private:
  const std::uint64_t limit_;
  mutable std::mutex lock_;
  // Paths compare element by element, so "/a//b.htm" and "/a/b.htm" are one entry.
  std::map<std::filesystem::path, std::string> entries_;
  std::uint64_t size_ = 0;
};

// The content of the program in one program folder: its page archive, then the resource module,
// with the cache of what came from the archive. The program's own is the process's (the
// functions of Resources below answer from it); a test makes one for a folder of its own.
class ProgramContent {
 public:
  // The bound of the cache of the program's content, in bytes.
  static const std::uint64_t kCacheLimit;

  explicit ProgramContent(std::filesystem::path program_folder,
                          std::uint64_t cache_limit = kCacheLimit);

  // The content's bytes into `out` and true, or false ("content not found.") when neither the
  // archive nor the resource module has it. An archive that exists but cannot be opened raises
  // the archive reader's Exception.
  bool LoadContent(const std::wstring& path, std::ostream& out);
  // The archive step, with the cache.
  bool LoadZipContent(const std::wstring& path, std::ostream& out);
  // Logs the cache's size.
  void Term() const;

  const ContentCache& cache() const { return cache_; }

 private:
  const std::filesystem::path archive_;
  ContentCache cache_;
};

namespace Resources {

// The running program's content, of its own folder (Config::program_folder()), kept for the
// process.
ProgramContent& Content();

// Content().LoadContent, LoadZipContent and Term.
bool LoadContent(const std::wstring& path, std::ostream& out);
bool LoadZipContent(const std::wstring& path, std::ostream& out);
void Term();
// The resource-module step; nothing is cached.
bool LoadResourceContent(const std::wstring& path, std::ostream& out);
// The string-table entry of the program's resource module; empty (and one log line) when there
// is none.
std::wstring LoadStringW(std::uint32_t id);

// The archive entry a content path names: without a leading drive ("c:") and leading slashes.
std::wstring ArchiveEntryName(const std::wstring& path);

}  // namespace Resources

// What the page server answers from the content for a request path that no other route took:
// the URL's path, without its query. Found: the bytes into `body`, `content_type` from
// `mime_type` of the path, status 200 and true. Not found: status 404 and false.
bool ServeResource(ProgramContent& content, const std::wstring& path, std::ostream& body,
                   std::int32_t& status, std::wstring& content_type,
                   const std::function<std::wstring(const std::wstring&)>& mime_type);

}  // namespace Quillbeacon
