#include "Quillbeacon/Archive/UnzipArchive.h"

#include <zip.h>
#include <zlib.h>

#include <memory>
#include <string_view>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon {

namespace {

// True for a relative name none of whose elements is "..": only such a name can be served.
bool IsContainedName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return false;
  // A drive letter ("c:") or a colon anywhere has no business in a page name.
  if (name.find(':') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos)
      end = name.size();
    if (name.substr(start, end - start) == "..")
      return false;
    start = end + 1;
  }
  return true;
}

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

UnzipArchive::UnzipArchive(const std::filesystem::path& path, std::uint64_t max_entry_size)
    : handle_(nullptr), max_entry_size_(max_entry_size) {
  QB_LOG(2) << L"Opening archive: '" << FromPath(path) << L"'";
  int error = 0;
  handle_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (handle_ == nullptr) {
    // libzip's number, not a system error code: it goes into the log, not into the exception.
    QB_LOG(1) << L"zip_open returned " << error;
    Raise(Exception(L"Couldn't open archive"));
  }
}

UnzipArchive::~UnzipArchive() {
  zip_discard(handle_);  // read-only: nothing to write back
}

bool UnzipArchive::Extract(const std::wstring& name, const std::wstring& password,
                           std::vector<char>& out) {
  std::string entry_name = ToUtf8Lenient(name);
  for (char& c : entry_name) {
    if (c == '\\')
      c = '/';
  }
  if (!IsContainedName(entry_name))
    return false;
  const zip_int64_t index = zip_name_locate(handle_, entry_name.c_str(), ZIP_FL_NOCASE);
  if (index < 0)
    return false;
  const char* stored_name = zip_get_name(handle_, static_cast<zip_uint64_t>(index), 0);
  std::string stored = stored_name != nullptr ? stored_name : "";
  for (char& c : stored) {
    if (c == '\\')
      c = '/';
  }
  // A folder's entry ("img/") is no content: it is as missing as an entry that is not there.
  if (!IsContainedName(stored) || stored.ends_with('/'))
    return false;

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(handle_, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    QB_LOG(1) << L"unzGetCurrentFileInfo returned " << zip_error_code_zip(zip_get_error(handle_));
    return false;
  }
  if ((stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_CRC) == 0) {
    QB_LOG(1) << L"unzGetCurrentFileInfo returned " << ZIP_ER_INCONS;
    return false;
  }
  // Checked before anything is allocated: the size is whatever the archive claims.
  if (stat.size > max_entry_size_) {
    QB_LOG(1) << L"Archive entry '" << FromUtf8Lenient(entry_name) << L"' is too large: "
              << stat.size << L" bytes (limit " << max_entry_size_ << L")";
    return false;
  }

  const std::string utf8_password = ToUtf8Lenient(password);
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index_encrypted(handle_, static_cast<zip_uint64_t>(index), 0,
                                password.empty() ? nullptr : utf8_password.c_str()));
  if (!file) {
    QB_LOG(1) << L"unzOpenCurrentFile returned " << zip_error_code_zip(zip_get_error(handle_));
    return false;
  }

  // One byte more than declared is asked for, so data longer than its header says shows.
  std::vector<char> buffer(static_cast<std::size_t>(stat.size) + 1);
  zip_uint64_t total = 0;
  while (total < buffer.size()) {
    const zip_int64_t read = zip_fread(file.get(), buffer.data() + total, buffer.size() - total);
    if (read < 0) {
      QB_LOG(1) << L"unzReadCurrentFile returned "
                << zip_error_code_zip(zip_file_get_error(file.get()));
      return false;
    }
    if (read == 0)
      break;
    total += static_cast<zip_uint64_t>(read);
  }
  if (total != stat.size) {
    QB_LOG(1) << L"unzReadCurrentFile returned " << total << L" of " << stat.size << L" bytes";
    return false;
  }
  buffer.resize(static_cast<std::size_t>(stat.size));
  const uLong crc =
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(buffer.data()), buffer.size());
  if (crc != stat.crc) {
    QB_LOG(1) << L"unzReadCurrentFile returned " << ZIP_ER_CRC;
    return false;
  }
  out.swap(buffer);
  return true;
}

}  // namespace Quillbeacon
