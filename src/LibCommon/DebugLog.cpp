#include "LibCommon/DebugLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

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
  // The descriptor the private open answered: the log is never opened again by name, which a
  // link or a fifo put in its place would take elsewhere or hold up.
  Platform::FileDescriptor file;
  // Lines not yet written; a line of level 1 and a full buffer are written at once.
  std::string pending;
};

constexpr std::size_t kPendingLimit = 8192;

// Writes what is pending. Caller holds the lock. A failed write drops the lines: logging never
// stops the program.
void FlushLocked(LogState& state) {
  std::string_view rest = state.pending;
  while (!rest.empty() && state.file) {
    const ssize_t written = ::write(state.file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  state.pending.clear();
}

// Caller holds the lock.
void AppendLocked(LogState& state, const std::string& text, bool flush) {
  state.pending += text;
  if (flush || state.pending.size() >= kPendingLimit)
    FlushLocked(state);
}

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
  if (!state.file)
    return;
  AppendLocked(state, WithCrLf(ToUtf8Lenient(text + L"\n")), true);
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
    if (!state.file)
      return;
    std::wstring line = Now() + L" | " + ProgramFileName() + L" | " + std::to_wstring(thread_id) +
                        L" | " + std::to_wstring(level_) + L": " + text_.str() + L"\n";
    AppendLocked(state, WithCrLf(ToUtf8Lenient(line)), level_ == 1);
  } catch (...) {
    // A log line never ends the program.
  }
}

namespace {

void OpenLocked(LogState& state, const std::filesystem::path& file_path,
                const std::wstring& version) {
  if (state.file)
    throw std::runtime_error("Couldn't open debug log.");
  if (file_path.has_parent_path())
    std::filesystem::create_directories(file_path.parent_path());
  // The log may hold paths, addresses and names: it is for the user alone, also when an older
  // run left it readable by others. A link or anything but a plain file there is refused. The
  // export reads the log back through this same descriptor.
  state.file = Platform::OpenPrivateFile(file_path.c_str(), O_RDWR | O_APPEND);
  if (!state.file)
    throw std::runtime_error("Couldn't open debug log.");
  state.pending.clear();
  state.path = file_path;
  log_open = true;
  WriteBanner(state, L"**** LOG OPENED: " + Now() + L" ****");
  WriteBanner(state, L"**** " + ProgramFileName() + L" version " + version + L" ****");
}

// Writes "LOG CLOSED" and gives up the file, whose descriptor is answered (closed when the
// caller lets it go).
Platform::FileDescriptor CloseLocked(LogState& state) {
  if (state.file)
    WriteBanner(state, L"**** LOG CLOSED: " + Now() + L" ****");
  log_open = false;
  state.pending.clear();
  state.path.clear();
  return std::move(state.file);
}

// Copies the whole of the open file `from` to `destination`, which must not exist yet; a copy
// that fails is removed again.
void CopyToNewFile(const Platform::FileDescriptor& from, const std::filesystem::path& destination) {
  const auto fail = [&](int number) {
    throw std::filesystem::filesystem_error("Couldn't copy the debug log", destination,
                                            std::error_code(number, std::generic_category()));
  };
  Platform::FileDescriptor to = Platform::OpenPrivateFile(destination.c_str(), O_WRONLY | O_EXCL);
  if (!to)
    fail(errno);
  char buffer[65536];
  off_t offset = 0;
  int failure = 0;
  while (failure == 0) {
    const ssize_t got = ::pread(from.get(), buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      failure = got < 0 ? errno : 0;
      break;
    }
    offset += got;
    for (ssize_t done = 0; done < got && failure == 0;) {
      const ssize_t put = ::write(to.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno != EINTR)
        failure = errno;
      else if (put > 0)
        done += put;
    }
  }
  if (failure == 0 && to.Close() != 0)
    failure = errno;
  if (failure != 0) {
    ::unlink(destination.c_str());
    fail(failure);
  }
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
  const Platform::FileDescriptor closed = CloseLocked(state);
  try {
    if (!closed)
      throw std::runtime_error("Couldn't export the debug log: no log is open.");
    CopyToNewFile(closed, destination_path);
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
  FlushLocked(state);
}

}  // namespace Quillbeacon
