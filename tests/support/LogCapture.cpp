#include "support/LogCapture.h"

#include <regex>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Testing {
namespace {

const std::regex& LinePattern() {
  static const std::regex pattern(
      R"(^\d{8}T\d{6}(\.\d{6})? \| [^|]+ \| \d+ \| (-?\d+): ([\s\S]*)$)");
  return pattern;
}

}  // namespace

LogCapture::LogCapture() : path_(folder_ / "test.log") {
  OpenDebugLog(FromPath(path_));
}

LogCapture::~LogCapture() {
  CloseDebugLog();
}

std::vector<std::string> LogCapture::Lines() const {
  FlushDebugLog();
  const std::string text = ReadFile(path_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size())
    lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  std::smatch match;
  for (const std::string& line : Lines()) {
    if (std::regex_match(line, match, LinePattern()))
      messages.push_back(match[3]);
  }
  return messages;
}

std::vector<int> LogCapture::Levels() const {
  std::vector<int> levels;
  std::smatch match;
  for (const std::string& line : Lines()) {
    if (std::regex_match(line, match, LinePattern()))
      levels.push_back(std::stoi(match[2]));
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
