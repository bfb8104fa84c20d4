#pragma once
// A virtual X server of the test's own on a free display, for tests of real windows. Started by
// the constructor (DISPLAY is set to it for the object's lifetime), ended by the destructor.
// Windows are read back from the server with xwininfo and xprop, as another program on the desktop
// sees them; the mouse is driven with xdotool. A window manager (openbox) runs on it when a test
// asks: then the program's windows sit in frames of the manager's, as on a user's desktop.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/TempFolder.h"

namespace Quillbeacon::Testing {

class Xvfb {
 public:
  // Whether Xvfb, xwininfo, xprop and xdotool are installed.
  static bool Available();
  // Whether the window manager is installed too.
  static bool WindowManagerAvailable();

  // Raises std::runtime_error when the server does not come up in time.
  explicit Xvfb(TempEnvironment& env);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 1024;

  // Starts the window manager and waits until it manages the screen. Raises std::runtime_error
  // when it does not.
  void StartWindowManager();

  // A top-level window of the screen as the server has it.
  struct Window {
    std::string id;
    std::string title;  // UTF-8, as the window names itself
    int x = 0;          // on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
  };
  // The first window whose title is exactly `title`.
  std::optional<Window> Find(const std::string& title) const;
  // Every window of the screen that is mapped and shows some of itself on the screen, with the
  // part of it that shows (x, y, width, height clipped to the screen), as xwininfo lists them.
  std::vector<Window> Visible() const;
  // Clicks a mouse button (1 left, 3 right) at a point of the screen, as the user would.
  void Click(int x, int y, int button) const;
  // Moves the pointer there, as the user would.
  void MovePointer(int x, int y);
  // Minimises the window, as the user would from its frame (a window manager must run).
  void Minimise(const std::string& id) const;
  // Presses keys ("Escape", "ctrl+v") in the window that has the keyboard.
  void Keys(const std::string& keys) const;
  // A property of a window as xprop prints it ("WM_CLASS(STRING) = ..."), empty when xprop
  // prints nothing.
  std::string Property(const std::string& id, const std::string& name) const;
  // The images of a window's icon (_NET_WM_ICON), each pixel 0xAARRGGBB from the top row.
  struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
  };
  std::vector<Icon> Icons(const std::string& id) const;
  // The top-level windows as xwininfo lists them, for a test's failure message.
  std::string Tree() const { return Run({"-root", "-children"}); }

 private:
  std::string Run(const std::vector<std::string>& arguments,
                  const char* program = "/usr/bin/xwininfo") const;

  void RunTool(const std::vector<std::string>& arguments) const;

  pid_t pid_ = 0;
  pid_t manager_ = 0;
  // A connection holding a window of the test's, once the pointer has been moved.
  struct Anchor;
  std::unique_ptr<Anchor> anchor_;
  std::string display_;
};

}  // namespace Quillbeacon::Testing
