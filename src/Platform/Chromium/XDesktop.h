#pragma once
// The X desktop the browser's windows are on, as far as the runtime needs it beyond what the
// browser offers: where the pointer is, how large the screen is, and taking a window of the
// browser's off the desktop altogether.
//
// A connection of its own, opened on the display that DISPLAY names; without one (no display,
// or Wayland without its X server) every operation answers that it could not. Not thread-safe:
// each user keeps its own object.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Quillbeacon::Platform {

class XDesktop {
 public:
  XDesktop();
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool Connected() const;
  // The pointer's position on the screen.
  std::optional<std::pair<int, int>> Pointer();
  // The screen's width and height.
  std::optional<std::pair<int, int>> ScreenSize();
  // The windows of the process's (by _NET_WM_PID) that the user could see: mapped ones, whether
  // a window manager put them in frames of its own or not.
  std::vector<unsigned long> MappedWindowsOf(pid_t pid);
  // Takes the window off the desktop: unmapped, and withdrawn from a window manager, which then
  // shows no frame, task-bar entry or switcher entry for it.
  void Withdraw(unsigned long window);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Quillbeacon::Platform
