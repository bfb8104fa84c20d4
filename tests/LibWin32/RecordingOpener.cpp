// Stands in for the desktop's opener in tests: writes its arguments, each followed by a NUL
// byte, to the file QUILLBEACON_OPENER_RECORD names. The file appears whole (written beside it,
// then renamed), so a test that waits for it never reads half of it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("QUILLBEACON_OPENER_RECORD");
  if (record == nullptr)
    return 2;
  const std::string partial = std::string(record) + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr)
    return 3;
  for (int i = 1; i < argc; ++i)
    std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, file);
  if (std::fclose(file) != 0 || std::rename(partial.c_str(), record) != 0)
    return 4;
  return 0;
}
