#pragma once
// Names a user's files and folders may have: tests of paths run them all, under a home folder
// that is not ASCII either, in the "C" locale the program runs in.

#include <string>
#include <vector>

namespace Quillbeacon::Testing {

// "Józef Żółć": a home folder of a user whose name is not ASCII.
inline const std::string kNonAsciiHome = "J\xc3\xb3zef \xc5\xbb\xc3\xb3\xc5\x82\xc4\x87";

struct FileName {
  const char* label;
  std::string bytes;
  // False for bytes that are not UTF-8: such a name has no wide form.
  bool utf8 = true;
};

inline const std::vector<FileName>& FileNames() {
  static const std::vector<FileName> names = {
      {"ASCII", "plain.jpg"},
      {"accented Latin", "\xc3\x89t\xc3\xa9 \xc3\xa0 Gda\xc5\x84sku.jpg"},  // Été à Gdańsku
      {"CJK", "\xe5\x86\x99\xe7\x9c\x9f.jpg"},                              // 写真
      {"emoji", "\xf0\x9f\x93\xb7\xf0\x9f\x8c\x85.jpg"},                    // 📷🌅
      {"spaces", "  two  words .jpg"},
      {"not UTF-8", "caf\xe9 \xff.jpg", false},  // Latin-1 bytes
  };
  return names;
}

}  // namespace Quillbeacon::Testing
