#pragma once
// Running the calling thread's messages in a test, as the program's message loop would.

#include <gtest/gtest.h>

#include <functional>

#include "Platform/Windowing/Windowing.h"
#include "support/BoundedWait.h"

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

// Pumps until the condition holds, within the bounded wait of Eventually.
inline ::testing::AssertionResult PumpUntil(const std::function<bool()>& condition) {
  return Eventually([&] {
    PumpMessages();
    return condition();
  });
}

}  // namespace Quillbeacon::Testing
