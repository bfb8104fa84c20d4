#include "LibThread/UiThread.h"

#include "Platform/System/MachineFacts.h"

namespace Quillbeacon {
namespace {

std::uint32_t recorded_ui_thread_id = 0;

// Runs with the static initialisers, on the thread that goes on to run main.
[[gnu::constructor]] void RecordUiThreadId() {
  recorded_ui_thread_id = Platform::GetCurrentThreadId();
}

}  // namespace

const std::uint32_t& ui_thread_id = recorded_ui_thread_id;

bool IsUiThread() {
  return Platform::GetCurrentThreadId() == ui_thread_id;
}

}  // namespace Quillbeacon
