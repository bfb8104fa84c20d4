#pragma once
// Running the calling thread's waiting messages, as the program's message loop would; for tests
// and benchmarks alike (no GoogleTest).

#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Testing {

// Dispatches every message waiting for this thread; stops at a quit message.
inline void PumpMessages() {
  Platform::MSG message;
  while (Platform::PeekMessageW(&message)) {
    if (message.message == Platform::WM_QUIT)
      break;
    Platform::DispatchMessageW(&message);
  }
}

}  // namespace Quillbeacon::Testing
