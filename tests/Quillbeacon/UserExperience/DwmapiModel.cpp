// The desktop composition library ("Dwmapi.dll"), as tests stand it in beside their programs:
// composition is off until a test turns it on. Loaded by name, so the programs that use it
// search their own folder for libraries.
#include <cstdint>

namespace {
int composition = 0;
}

extern "C" std::int32_t DwmIsCompositionEnabled(int* enabled) {
  *enabled = composition;
  return 0;
}

// 1 turns composition on, 0 off.
extern "C" std::int32_t DwmEnableComposition(unsigned int action) {
  composition = action != 0;
  return 0;
}
