#pragma once
// Opens the debug log on a temporary file for the lifetime of the object, so a test can read
// what the code under test logged.

#include <string>
#include <string_view>
#include <vector>

#include "Helpers/TempFolder.h"

namespace Quillbeacon::Testing {

class LogCapture {
 public:
  LogCapture();
  // The log at that path instead (its folders are made), where the code under test looks for it.
  explicit LogCapture(std::filesystem::path path);
  ~LogCapture();

  const std::filesystem::path& path() const { return path_; }

  // Every line of the file so far (UTF-8, without the CR LF ends).
  std::vector<std::string> Lines() const;
  // The messages of the prefixed lines, in order, without their prefixes.
  std::vector<std::string> Messages() const;
  // The levels of the prefixed lines, in order.
  std::vector<int> Levels() const;
  // True when some message contains the text.
  bool Contains(std::string_view text) const;

 private:
  TempFolder folder_;
  std::filesystem::path path_;
};

}  // namespace Quillbeacon::Testing
