#pragma once
// Running the calling thread's messages in a test, as the program's message loop would.

#include <gtest/gtest.h>

#include <functional>

#include "Helpers/BoundedWait.h"
#include "Helpers/Messages.h"

namespace Quillbeacon::Testing {

// Pumps until the condition holds, within the bounded wait of Eventually.
inline ::testing::AssertionResult PumpUntil(const std::function<bool()>& condition) {
  return Eventually([&] {
    PumpMessages();
    return condition();
  });
}

}  // namespace Quillbeacon::Testing
