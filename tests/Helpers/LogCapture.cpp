/*
 * Opens the debug log on a file for the object's lifetime and reads it back for tests. Every query
 * flushes the log and re-reads the whole file, splits it on CR LF, and then splits each line into
 * its level and message with one shared regex. Lines that lack the expected prefix are skipped by
 * Messages, Levels and Contains.
 */
#include "Helpers/LogCapture.h"

#include <regex>
#include <string>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Testing {
namespace {

// Only a line's prefix goes through the regex engine, which recurses once per character
// matched: a long message would exhaust the stack.
constexpr std::size_t kMaxPrefix = 256;

const std::regex& PrefixPattern() {
  // Matches, for example, "20260102T000000 | main | 12 | -1: done": group 2 captures -1, and match
  // 0 ends just after ": ". Group 1 is only the optional fraction of the seconds.
  static const std::regex pattern(R"(^\d{8}T\d{6}(\.\d{6})? \| [^|]+ \| \d+ \| (-?\d+): )");
  return pattern;
}

// A prefixed line's level and message; false for any other line.
bool SplitLine(const std::string& line, int& level, std::string& message) {
  // A line whose prefix runs past 256 characters can't match, so it counts as unprefixed.
  const std::string prefix = line.substr(0, kMaxPrefix);
  std::smatch match;
  if (!std::regex_search(prefix, match, PrefixPattern()))
    return false;
  level = std::stoi(match[2]);
  // The message is cut from the full line rather than the truncated copy, so long messages stay
  // whole. The match is anchored at the start, so its length is the prefix's length.
  message = line.substr(static_cast<std::size_t>(match.length(0)));
  return true;
}

}  // namespace

// folder_ is declared before path_, so it already exists when path_ is built from it.
LogCapture::LogCapture() : path_(folder_ / "test.log") {
  OpenDebugLog(FromPath(path_));
}

LogCapture::LogCapture(std::filesystem::path path) : path_(std::move(path)) {
  OpenDebugLog(FromPath(path_));
}

LogCapture::~LogCapture() {
  CloseDebugLog();
}

std::vector<std::string> LogCapture::Lines() const {
  // Without the flush, lines still buffered would be missing from the file.
  FlushDebugLog();
  const std::string text = ReadFile(path_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only CR LF ends a line; a lone LF stays inside it.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  // A tail without CR LF becomes the last line; a file that ends in CR LF adds no empty line.
  if (start < text.size())
    lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  int level = 0;
  std::string message;
  for (const std::string& line : Lines()) {
    if (SplitLine(line, level, message))
      messages.push_back(std::move(message));
  }
  return messages;
}

std::vector<int> LogCapture::Levels() const {
  std::vector<int> levels;
  int level = 0;
  std::string message;
  for (const std::string& line : Lines()) {
    if (SplitLine(line, level, message))
      levels.push_back(level);
  }
  return levels;
}

bool LogCapture::Contains(std::string_view text) const {
  for (const std::string& message : Messages()) {
    if (message.find(text) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace Quillbeacon::Testing
