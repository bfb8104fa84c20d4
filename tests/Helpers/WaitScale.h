#pragma once
// One factor for every bound a test puts on a wait: QUILLBEACON_TEST_WAIT_SCALE, a whole number
// from 1 (unset, or not such a number, is 1). A bound only turns a fault into a failure instead
// of a hang, so a machine too slow or too busy for the usual bounds raises the factor; no test
// passes because of it that would otherwise fail for a fault. Child programs of the tests read it
// too, from the environment they inherit.

#include <chrono>
#include <cstdlib>

namespace Quillbeacon::Testing {

inline int WaitScale() {
  static const int scale = [] {
    const char* text = std::getenv("QUILLBEACON_TEST_WAIT_SCALE");
    if (text == nullptr)
      return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 1 && value <= 1000 ? static_cast<int>(value) : 1;
  }();
  return scale;
}

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds bound) {
  return bound * WaitScale();
}

}  // namespace Quillbeacon::Testing
