/*
 * Wraps one Xlib connection to read the pointer position and screen size, find a process's visible
 * windows and withdraw a window. The connection lives in State: the constructor opens it and
 * State's destructor closes it. Each query first checks that the connection exists and answers
 * empty when it does not. A process's windows are found by reading the _NET_WM_PID property of the
 * root's children and of their children, keeping only the mapped ones.
 */
#include "Platform/Chromium/XDesktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace Quillbeacon::Platform {

struct XDesktop::State {
  Display* display = nullptr;
  // Closes only a connection that was opened, since XOpenDisplay leaves display null when it
  // fails.
  ~State() {
    if (display != nullptr)
      XCloseDisplay(display);
  }
};

namespace {

// A failed request (a window that went away meanwhile) must not end the program, as Xlib's
// own handler would.
int IgnoreError(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

XDesktop::XDesktop() : state_(std::make_unique<State>()) {
  // The handler is installed before the connection opens, so it already covers the first requests
  // made on it; Xlib keeps one error handler for the whole process.
  XSetErrorHandler(IgnoreError);
  state_->display = XOpenDisplay(nullptr);
}

XDesktop::~XDesktop() = default;

bool XDesktop::Connected() const {
  return state_->display != nullptr;
}

std::optional<std::pair<int, int>> XDesktop::Pointer() {
  Display* display = state_->display;
  if (display == nullptr)
    return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x,
                     &window_y, &mask)) {
    return std::nullopt;  // on another screen
  }
  return std::make_pair(x, y);
}

std::optional<std::pair<int, int>> XDesktop::ScreenSize() {
  Display* display = state_->display;
  if (display == nullptr)
    return std::nullopt;
  const int screen = DefaultScreen(display);
  return std::make_pair(DisplayWidth(display, screen), DisplayHeight(display, screen));
}

std::vector<unsigned long> XDesktop::MappedWindowsOf(pid_t pid) {
  std::vector<unsigned long> found;
  Display* display = state_->display;
  if (display == nullptr)
    return found;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  // Answers the window's _NET_WM_PID as a single 32-bit CARDINAL, or -1 when the property is
  // missing, has another type or format, or cannot be read; Xlib hands 32-bit property items back
  // as long.
  auto owner = [&](Window window) -> long {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      value = *reinterpret_cast<long*>(data);
    }
    // The buffer is freed whenever Xlib returned one, including when the checks above rejected its
    // contents.
    if (data != nullptr)
      XFree(data);
    return value;
  };
  // The top-level windows and, one level down, the windows that a manager's frames hold.
  auto children = [&](Window parent) {
    std::vector<Window> list;
    Window root = 0, up = 0;
    Window* items = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &items, &count) && items != nullptr) {
      list.assign(items, items + count);
      XFree(items);
    }
    return list;
  };
  for (Window top : children(DefaultRootWindow(display))) {
    std::vector<Window> candidates = {top};
    for (Window inner : children(top))
      candidates.push_back(inner);
    for (Window window : candidates) {
      XWindowAttributes attributes;
      // The pid is checked first, so attributes are fetched only for the process's own windows.
      // IsUnmapped excludes withdrawn and never-mapped windows, while IsUnviewable ones (mapped
      // under an unmapped parent) still count.
      if (owner(window) == pid && XGetWindowAttributes(display, window, &attributes) &&
          attributes.map_state != IsUnmapped) {
        found.push_back(window);
      }
    }
  }
  return found;
}

void XDesktop::Withdraw(unsigned long window) {
  Display* display = state_->display;
  if (display == nullptr)
    return;
  // As a client withdraws its own window: unmapped, and the manager told so.
  XUnmapWindow(display, window);
  XEvent event{};
  event.xunmap.type = UnmapNotify;
  event.xunmap.event = DefaultRootWindow(display);
  event.xunmap.window = window;
  event.xunmap.from_configure = False;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Waits until the server has handled both requests, so any error reaches IgnoreError now rather
  // than during some later call.
  XSync(display, False);
}

}  // namespace Quillbeacon::Platform
