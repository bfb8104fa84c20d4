#include "LibCommon/DebugLog.h"

#include <fcntl.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "LibCommon/Unicode.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Posix/PrivateFile.h"

namespace Quillbeacon {
namespace {

// Not re-entrant: nothing done under the lock logs (ExportDebugLog closes and reopens through
// the *Locked helpers, and the program's version is read before the lock is taken).
struct LogState {
  std::mutex lock;
  std::filesystem::path path;
  std::ofstream file;
};

// Never destroyed: threads may still log while the process exits.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

const std::wstring& ProgramFileName() {
  static const std::wstring name =
      FromUtf8Lenient(std::filesystem::path(Platform::GetProcessImagePath()).filename().native());
  return name;
}

// The file holds Windows line ends.
std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// Writes a banner line straight to the file and flushes it. Caller holds the lock.
void WriteBanner(LogState& state, const std::wstring& text) {
  if (!state.file.is_open())
    return;
  state.file << WithCrLf(ToUtf8Lenient(text + L"\n"));
  state.file.flush();
}

// The log may hold paths, addresses and names: it is for the user alone, also when an older
// run left it readable by others. A failure here leaves the stream's open to report.
void MakePrivateFile(const std::filesystem::path& path) {
  Platform::OpenPrivateFile(path.c_str(), O_WRONLY | O_APPEND);
}

std::wstring Now() {
  return FormatLogTimeStamp(std::chrono::system_clock::now());
}

}  // namespace

namespace {
// Whether a log file is open: without one no line is built at all.
std::atomic<bool> log_open{false};
}  // namespace

bool IsLogLevelEnabled(int level) {
  return level <= 4 && log_open.load(std::memory_order_relaxed);
}

std::wstring FormatLogTimeStamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time.time_since_epoch());
  const auto seconds = floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  wchar_t text[32];
  std::swprintf(text, 32, L"%04d%02d%02dT%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::wstring stamp = text;
  if (fraction != 0) {
    std::swprintf(text, 32, L".%06lld", static_cast<long long>(fraction));
    stamp += text;
  }
  return stamp;
}

std::wstring LogExcerpt(std::wstring_view text, std::size_t limit) {
  if (text.size() <= limit)
    return std::wstring(text);
  return std::wstring(text.substr(0, limit)) + L"... (" + std::to_wstring(text.size() - limit) +
         L" more characters)";
}

LogLine::LogLine(const std::source_location& /*where*/, int level) : level_(level) {}

LogLine::~LogLine() {
  try {
    const std::uint32_t thread_id = Platform::GetCurrentThreadId();
    LogState& state = State();
    std::lock_guard lock(state.lock);
    if (!state.file.is_open())
      return;
    std::wstring line = Now() + L" | " + ProgramFileName() + L" | " + std::to_wstring(thread_id) +
                        L" | " + std::to_wstring(level_) + L": " + text_.str() + L"\n";
    state.file << WithCrLf(ToUtf8Lenient(line));
    if (level_ == 1)
      state.file.flush();
  } catch (...) {
    // A log line never ends the program.
  }
}

namespace {

void OpenLocked(LogState& state, const std::filesystem::path& file_path,
                const std::wstring& version) {
  if (state.file.is_open())
    throw std::runtime_error("Couldn't open debug log.");
  if (file_path.has_parent_path())
    std::filesystem::create_directories(file_path.parent_path());
  MakePrivateFile(file_path);
  state.file.open(file_path, std::ios::out | std::ios::app | std::ios::binary);
  if (!state.file.is_open())
    throw std::runtime_error("Couldn't open debug log.");
  state.file.clear();
  state.path = file_path;
  log_open = true;
  WriteBanner(state, L"**** LOG OPENED: " + Now() + L" ****");
  WriteBanner(state, L"**** " + ProgramFileName() + L" version " + version + L" ****");
}

void CloseLocked(LogState& state) {
  if (state.file.is_open()) {
    WriteBanner(state, L"**** LOG CLOSED: " + Now() + L" ****");
    state.file.close();
  }
  log_open = false;
  state.file.clear();
  state.path.clear();
}

// Read once, before the lock is taken: reading it may log.
const std::wstring& ProgramVersion() {
  static const std::wstring version = Platform::GetFileVersion(Platform::GetProcessImagePath());
  return version;
}

}  // namespace

void OpenDebugLog(const std::wstring& path) {
  // Converted before the lock is taken: a failure raised here is logged.
  const std::filesystem::path file_path = ToPath(path);
  const std::wstring& version = ProgramVersion();
  LogState& state = State();
  std::lock_guard lock(state.lock);
  OpenLocked(state, file_path, version);
}

void CloseDebugLog() {
  LogState& state = State();
  std::lock_guard lock(state.lock);
  CloseLocked(state);
}

void ExportDebugLog(const std::wstring& destination) {
  const std::filesystem::path destination_path = ToPath(destination);
  const std::wstring& version = ProgramVersion();
  LogState& state = State();
  std::lock_guard lock(state.lock);
  WriteBanner(state, L"**** LOG EXPORT STARTED: " + Now() + L" ****");
  const std::filesystem::path path = state.path;
  CloseLocked(state);
  try {
    std::filesystem::copy_file(path, destination_path);
    std::filesystem::remove(path);
  } catch (...) {
    // Keep logging at the old place whatever became of the copy.
    try {
      OpenLocked(state, path, version);
    } catch (...) {
    }
    throw;
  }
  OpenLocked(state, path, version);
  WriteBanner(state, L"**** LOG EXPORT COMPLETE: " + Now() + L" ****");
}

void FlushDebugLog() {
  LogState& state = State();
  std::lock_guard lock(state.lock);
  if (state.file.is_open())
    state.file.flush();
}

}  // namespace Quillbeacon
