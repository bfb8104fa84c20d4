#pragma once
// The process-wide debug log. Any thread builds a LogLine, writes its message into the line's
// stream and lets it go; the line then lands in the log file as one UTF-8 line:
//
//   <UTC time> | <program file name> | <thread id> | <level>: <message> CR LF
//
// The time is YYYYMMDDTHHMMSS, followed by a point and six digits of microseconds when they are
// not zero. Levels run from 1 (failures, flushed at once) to 4 (most detailed). Lines written
// while no log is open go nowhere: the companion programs never open one.
//
// Lines never interleave. The log lock is taken only while a finished line is written, never
// while its message is being built, so a message may call anything (even code that locks or
// logs) without inverting the rule that the log lock is the innermost of all.

#include <chrono>
#include <cstddef>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

namespace Quillbeacon {

// True for the levels that are written (4 and lower). Log sites test it before building a line.
bool IsLogLevelEnabled(int level);

class LogLine {
 public:
  LogLine(const std::source_location& where, int level);
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  // Writes the line. Never throws: text that cannot be converted shows U+FFFD.
  ~LogLine();

  std::wostream& stream() { return text_; }

 private:
  int level_;
  std::wostringstream text_;
};

// Opens the log file for appending at `path`, creating missing folders, and writes the
// "**** LOG OPENED" and version banners. Throws std::runtime_error "Couldn't open debug log."
// (not logged) when the file cannot be opened or a log is already open; the open log's path
// is then unchanged.
void OpenDebugLog(const std::wstring& path);

// Writes "**** LOG CLOSED" and closes the file; with no log open, only forgets the path.
void CloseDebugLog();

// Hands the log file over to `destination` (which must not exist) and starts a fresh log at
// the old place. When the copy or the removal fails, the log is opened again at its path
// before the error propagates.
void ExportDebugLog(const std::wstring& destination);

// Writes out the lines still buffered (only level-1 lines are flushed at once).
void FlushDebugLog();

// The log's time stamp for a moment, truncated to microseconds.
std::wstring FormatLogTimeStamp(std::chrono::system_clock::time_point time);

// How much of a text from outside (a request, an id a page sent) a log line quotes.
inline constexpr std::size_t kLogExcerptLimit = 1000;

// The text as a log line quotes it: whole when it is at most `limit` characters, else its first
// `limit` characters and "... (N more characters)".
std::wstring LogExcerpt(std::wstring_view text, std::size_t limit = kLogExcerptLimit);

namespace detail {
struct LogVoidify {
  void operator&(std::wostream&) {}
};
}  // namespace detail

}  // namespace Quillbeacon

// QB_LOG(level) << L"message" << value;  builds no line when the level is not written.
#define QB_LOG(level)                         \
  !::Quillbeacon::IsLogLevelEnabled(level)    \
      ? (void)0                               \
      : ::Quillbeacon::detail::LogVoidify() & \
            ::Quillbeacon::LogLine(std::source_location::current(), (level)).stream()
