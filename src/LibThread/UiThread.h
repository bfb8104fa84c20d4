#pragma once

#include <cstdint>

namespace Quillbeacon {

// The id of the thread that runs the program's entry point and its message loop, recorded
// while the program initialises, before main runs. Code that must run on the UI thread
// compares the current thread's id with it.
extern const std::uint32_t& ui_thread_id;

// True on the UI thread.
bool IsUiThread();

}  // namespace Quillbeacon
