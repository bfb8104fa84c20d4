#pragma once
// A virtual X server of the test's own on a free display, for tests of real windows. Started by
// the constructor (DISPLAY is set to it for the object's lifetime), ended by the destructor.
// Windows are read back from the server with xwininfo and xprop, as another program on the desktop
// sees them; the mouse is driven with xdotool.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace Quillbeacon::Testing {

class Xvfb {
 public:
  // Whether Xvfb, xwininfo, xprop and xdotool are installed.
  static bool Available();

  // Raises std::runtime_error when the server does not come up in time.
  explicit Xvfb(TempEnvironment& env);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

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
  // Clicks a mouse button (1 left, 3 right) at a point of the screen, as the user would.
  void Click(int x, int y, int button) const;
  // The top-level windows as xwininfo lists them, for a test's failure message.
  std::string Tree() const { return Run({"-root", "-children"}); }

 private:
  std::string Run(const std::vector<std::string>& arguments,
                  const char* program = "/usr/bin/xwininfo") const;

  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace Quillbeacon::Testing
