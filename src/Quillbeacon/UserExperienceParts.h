#pragma once
// What the parts of the user experience (UserExperience*.cpp) share: the window slots' templates
// and the application's parts they reach. For those files only.

#include <memory>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/UserExperience.h"
#include "Quillbeacon/UserExperience/BasicCefWindow.h"
#include "Quillbeacon/UserExperience/PageEngine.h"

namespace Quillbeacon {

class PluginInstall;
class Service;

namespace detail {

// The plug-in installer and the service of the running application; null without one.
std::shared_ptr<PluginInstall> PluginInstaller();
Service* RunningService();

}  // namespace detail

constexpr Platform::DWORD kMinimizedStyle = 0x20000000;  // WS_MINIMIZE

template <typename Window, typename... Arguments>
Window* UserExperience::OpenWindow(std::shared_ptr<Window>& slot, Arguments&&... arguments) {
  if (!slot) {
    // Started here when it does not run; a failed start is logged.
    if (engine_ && !engine_->Start())
      return nullptr;
    std::shared_ptr<Window> made;
    try {
      made = BasicCefWindow::Open<Window>(nullptr, static_cast<PageWindowContext&>(*this),
                                          std::forward<Arguments>(arguments)...);
    } catch (const std::exception& error) {
      // Without its window the request goes unanswered; the program goes on.
      QB_LOG(1) << L"Couldn't open a window, e:" << error;
      return nullptr;
    }
    Window* raw = made.get();
    made->SetOnClose([weak = weak_factory_.GetWeakRef(), slot = &slot, raw] {
      weak.Run([&](UserExperience& self) {
        if (slot->get() != raw)
          return;
        slot->reset();
        if (static_cast<void*>(slot) == static_cast<void*>(&self.send_))
          self.send_window_open_ = false;
      });
    });
    slot = std::move(made);
  }
  if (std::shared_ptr<Platform::BrowserHost> browser = slot->browser()) {
    auto window = static_cast<Platform::HWND>(browser->GetWindowHandle());
    if (window != nullptr && (Platform::GetWindowStyle(window) & kMinimizedStyle) != 0)
      Platform::ShowWindow(window, Platform::SW_SHOWNORMAL);
    browser->ActivateWindow();
  }
  return slot.get();
}

template <typename Window>
void UserExperience::CloseWindow(std::shared_ptr<Window>& slot) {
  // The slot lets go at once, so nothing reaches a window that is on its way out.
  std::shared_ptr<Window> window = std::exchange(slot, nullptr);
  if (window) {
    if (std::shared_ptr<Platform::BrowserHost> browser = window->browser())
      browser->CloseBrowser();
  }
}

}  // namespace Quillbeacon
