#pragma once
// The class of the test server module (ComTestServer.cpp): one object answering "Twice" by name.

#include "Platform/Com/Automation.h"

namespace Quillbeacon::Testing {

inline constexpr Platform::CLSID kTestServerClass =
    Platform::MakeGuid("6A1E0C52-2C4B-4D5E-9F31-7B0E2D4C8A11");
inline constexpr Platform::DISPID kTwiceId = 7;

}  // namespace Quillbeacon::Testing
