/*
 * Starts a private Xvfb server for one test, learns the display number it reports through a pipe,
 * and names that display in the test's environment; the destructor ends what the object started in
 * reverse order. Queries go through Run, which spawns xwininfo or xprop with an explicit -display
 * and returns their standard output, while input goes through RunTool, which spawns xdotool on the
 * inherited DISPLAY and ignores its output. MovePointer opens one Xlib connection on first use and
 * keeps a mapped off-screen window on it until destruction. Visible and Find parse xwininfo's text
 * with regular expressions and ask for each candidate's map state in a separate run.
 */
#include "Helpers/Xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <X11/Xlib.h>

#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"

namespace Quillbeacon::Testing {

namespace {

// Absolute paths, so the PATH of the test environment plays no part; Available and
// WindowManagerAvailable check these same paths for execute permission.
constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXwininfo = "/usr/bin/xwininfo";
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kXprop = "/usr/bin/xprop";
constexpr const char* kOpenbox = "/usr/bin/openbox";

// Reads what the descriptor gives until its end, or until `timeout_ms` passes without a byte.
std::string ReadAll(int fd, int timeout_ms, bool stop_at_newline) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // A poll timeout or error ends the read with whatever has arrived; the timeout applies to each
    // wait, not to the whole read.
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0)
      break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Bytes that arrive after the newline in the same chunk stay in the text; the caller trims
    // them.
    if (stop_at_newline && text.find('\n') != std::string::npos)
      break;
  }
  return text;
}

}  // namespace

// openbox is left out here, so tests that never start a window manager can run without it.
bool Xvfb::Available() {
  return ::access(kXvfb, X_OK) == 0 && ::access(kXwininfo, X_OK) == 0 &&
         ::access(kXprop, X_OK) == 0 && ::access(kXdotool, X_OK) == 0;
}

bool Xvfb::WindowManagerAvailable() {
  return Available() && ::access(kOpenbox, X_OK) == 0;
}

Xvfb::Xvfb(TempEnvironment& env) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  Platform::FileDescriptor read_end(pipe[0]);
  Platform::FileDescriptor write_end(pipe[1]);
  Platform::FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Platform::SpawnOptions spawn;
  spawn.program = kXvfb;
  // The server picks a free display and writes its number to descriptor 3.
  spawn.arguments = {"-displayfd",
                     "3",
                     "-screen",
                     "0",
                     std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24",
                     "-nolisten",
                     "tcp"};
  spawn.stdin_fd = null.get();
  spawn.stdout_fd = null.get();
  spawn.stderr_fd = null.get();
  spawn.extra_fds = {write_end.get()};
  spawn.parent_death_signal = SIGKILL;
  pid_ = Platform::Spawn(spawn);
  if (pid_ <= 0)
    throw std::runtime_error("Xvfb did not start");
  // The parent's copy of the write end must be closed, or a server that exits without naming a
  // display would leave the pipe open and the read would wait out the full 20 seconds instead of
  // seeing end-of-file.
  write_end.Close();
  // The server writes the number followed by a newline, so the read stops there, allowing up to 20
  // seconds between bytes.
  const std::string number = ReadAll(read_end.get(), 20000, true);
  // Nothing at all, or any character besides digits and newlines, means there is no usable number;
  // the server is then killed and reaped before the throw, because the destructor does not run for
  // a constructor that throws.
  if (number.empty() || number.find_first_not_of("0123456789\n") != std::string::npos) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    Platform::WaitForChild(pid_, status);
    pid_ = 0;
    throw std::runtime_error("Xvfb named no display");
  }
  // For example "99\n" becomes ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
  // openbox and xdotool are spawned without -display and depend on this variable to reach the
  // server.
  env.Set("DISPLAY", display_);
  // xwininfo prints titles in the locale's encoding.
  env.Set("LC_ALL", "C.UTF-8");
  env.Unset("WAYLAND_DISPLAY");
}

// The anchor's connection is closed first, then the window manager, then the server, so each
// client goes while its server still runs.
Xvfb::~Xvfb() {
  anchor_.reset();
  if (manager_ > 0) {
    ::kill(manager_, SIGTERM);
    int status = 0;
    Platform::WaitForChild(manager_, status);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    Platform::WaitForChild(pid_, status);
  }
}

// Returns an empty string if the pipe or the spawn fails; standard error is not captured, so only
// what the tool prints to stdout ends up in the text.
std::string Xvfb::Run(const std::vector<std::string>& arguments, const char* program) const {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0)
    return {};
  Platform::FileDescriptor read_end(pipe[0]);
  Platform::FileDescriptor write_end(pipe[1]);
  Platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.arguments = arguments;
  spawn.arguments.insert(spawn.arguments.begin(), {"-display", display_});
  spawn.stdout_fd = write_end.get();
  const pid_t pid = Platform::Spawn(spawn);
  // Closed before the pid check and before reading, so the read sees end-of-file once the child
  // exits rather than waiting out its 10-second timeout.
  write_end.Close();
  if (pid <= 0)
    return {};
  std::string text = ReadAll(read_end.get(), 10000, false);
  int status = 0;
  Platform::WaitForChild(pid, status);
  return text;
}

// The loop below makes at most 400 checks with 50 ms pauses, so about 20 seconds plus the time of
// each xprop run before it gives up.
void Xvfb::StartWindowManager() {
  Platform::FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Platform::SpawnOptions spawn;
  spawn.program = kOpenbox;
  // The display is the environment's, which names this server.
  spawn.arguments = {"--sm-disable"};
  spawn.stdin_fd = null.get();
  spawn.stdout_fd = null.get();
  spawn.stderr_fd = null.get();
  spawn.parent_death_signal = SIGKILL;
  manager_ = Platform::Spawn(spawn);
  if (manager_ <= 0)
    throw std::runtime_error("the window manager did not start");
  // A manager announces itself on the root window once it manages the screen.
  for (int attempt = 0; attempt < 400; ++attempt) {
    // Until the manager sets this property on the root window, xprop prints no window id and the
    // loop keeps waiting.
    if (Run({"-root", "_NET_SUPPORTING_WM_CHECK"}, kXprop).find("window id") != std::string::npos)
      return;
    // A poll on no descriptors serves as a 50 ms sleep.
    pollfd none{};
    ::poll(&none, 0, 50);
  }
  throw std::runtime_error("the window manager did not take the screen");
}

// A failed spawn is skipped without error and the exit status is not examined, so a failed action
// only shows up in what the test observes afterwards.
void Xvfb::RunTool(const std::vector<std::string>& arguments) const {
  // xdotool takes its display from the environment, which names this server.
  Platform::SpawnOptions spawn;
  spawn.program = kXdotool;
  spawn.arguments = arguments;
  const pid_t pid = Platform::Spawn(spawn);
  int status = 0;
  if (pid > 0)
    Platform::WaitForChild(pid, status);
}

// --sync makes xdotool wait until the pointer has arrived before it clicks.
void Xvfb::Click(int x, int y, int button) const {
  RunTool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
           std::to_string(button)});
}

// The server moves its pointer only while some window is mapped: one of the test's own, out of
// sight and of the window manager's reach.
struct Xvfb::Anchor {
  Display* display = nullptr;
  ~Anchor() {
    if (display != nullptr)
      XCloseDisplay(display);
  }
};

void Xvfb::MovePointer(int x, int y) {
  // Created only once; the window stays mapped until the destructor resets anchor_.
  if (!anchor_) {
    anchor_ = std::make_unique<Anchor>();
    anchor_->display = XOpenDisplay(display_.c_str());
    if (anchor_->display == nullptr)
      throw std::runtime_error("no connection to the test's display");
    XSetWindowAttributes attributes{};
    // Override-redirect keeps the window manager from framing or moving it; at -10,-10 with size
    // 1x1 it lies wholly off the screen, and as InputOnly it draws nothing.
    attributes.override_redirect = True;
    const ::Window window =
        XCreateWindow(anchor_->display, DefaultRootWindow(anchor_->display), -10, -10, 1, 1, 0,
                      CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(anchor_->display, window);
    // Waits until the server has processed the map, so the window exists before xdotool moves the
    // pointer.
    XSync(anchor_->display, False);
  }
  RunTool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

void Xvfb::Minimise(const std::string& id) const {
  RunTool({"windowminimize", id});
}

void Xvfb::Keys(const std::string& keys) const {
  RunTool({"key", keys});
}

std::string Xvfb::Property(const std::string& id, const std::string& name) const {
  return Run({"-id", id, name}, kXprop);
}

// A single item that stoul cannot parse makes the whole result empty. For example 16, 16 followed
// by 256 pixels is one image, and the next one begins 258 numbers later. Parsing stops at a
// non-positive size or an image cut short, keeping the images already read.
std::vector<Xvfb::Icon> Xvfb::Icons(const std::string& id) const {
  // "_NET_WM_ICON = 16, 16, 4294901760, ...": width, height and the pixels, image after image.
  const std::string text = Run({"-id", id, "-notype", "32c", "_NET_WM_ICON"}, kXprop);
  std::vector<std::uint32_t> numbers;
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos)
    return {};
  std::istringstream list(text.substr(equals + 1));
  // stoul skips the space after each comma and stops at the final newline, so items need no
  // trimming.
  for (std::string item; std::getline(list, item, ',');) {
    try {
      numbers.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    } catch (const std::exception&) {
      return {};
    }
  }
  std::vector<Icon> icons;
  for (std::size_t at = 0; at + 2 <= numbers.size();) {
    Icon icon;
    icon.width = static_cast<int>(numbers[at]);
    icon.height = static_cast<int>(numbers[at + 1]);
    const std::size_t count = static_cast<std::size_t>(icon.width) * icon.height;
    if (icon.width <= 0 || icon.height <= 0 || at + 2 + count > numbers.size())
      break;
    icon.pixels.assign(numbers.begin() + static_cast<std::ptrdiff_t>(at + 2),
                       numbers.begin() + static_cast<std::ptrdiff_t>(at + 2 + count));
    icons.push_back(std::move(icon));
    at += 2 + count;
  }
  return icons;
}

// Only direct children of the root are listed, so under a window manager these are its frames. The
// title is left empty. Each window that has some area on screen costs one more xwininfo run to
// learn its map state.
std::vector<Xvfb::Window> Xvfb::Visible() const {
  // Lines such as:  0x800003 "Title": ("chromium" "Chromium")  640x480+10+20  +10+20
  static const std::regex line(
      R"re(^\s*(0x[0-9a-f]+) .*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$)re");
  std::vector<Window> shown;
  std::istringstream tree(Run({"-root", "-children"}));
  for (std::string text; std::getline(tree, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line))
      continue;
    Window window;
    window.id = match[1];
    const int x = std::stoi(match[4]), y = std::stoi(match[5]);
    // The last pair of numbers is the absolute position. For example x = 1250 with width 100 gives
    // right = 1280 and a visible width of 30; x = -10 with width 100 gives x = 0 and width 90.
    const int right = std::min(kWidth, x + std::stoi(match[2]));
    const int bottom = std::min(kHeight, y + std::stoi(match[3]));
    window.x = std::max(0, x);
    window.y = std::max(0, y);
    window.width = right - window.x;
    window.height = bottom - window.y;
    if (window.width <= 0 || window.height <= 0)
      continue;
    window.viewable = Run({"-id", window.id}).find("Map State: IsViewable") != std::string::npos;
    if (window.viewable)
      shown.push_back(window);
  }
  return shown;
}

// Only tree lines with a quoted name followed by a class list match. The position and size are
// taken as xwininfo gives them, without clipping, and the first match in tree order is returned.
std::optional<Xvfb::Window> Xvfb::Find(const std::string& title) const {
  // Lines such as:  0x800003 "Title": ("chromium" "Chromium")  640x480+10+20  +10+20
  static const std::regex line(
      R"re(^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$)re");
  // The whole tree: a window manager puts each window into a frame of its own.
  std::istringstream tree(Run({"-root", "-tree"}));
  for (std::string text; std::getline(tree, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line))
      continue;
    // The UTF-8 title; xwininfo prints the older property, which cannot hold every character.
    const std::string name = Run({"-id", match[1], "_NET_WM_NAME"}, kXprop);
    // For a line such as _NET_WM_NAME(UTF8_STRING) = "Title", the text between the first and the
    // last quote is compared; a window without the property prints no quotes and is skipped.
    const std::size_t open = name.find('"');
    const std::size_t close = name.rfind('"');
    // close <= open also rejects output that holds a single quote, where find and rfind land on
    // the same character.
    if (open == std::string::npos || close <= open ||
        name.substr(open + 1, close - open - 1) != title)
      continue;
    Window window;
    window.id = match[1];
    window.title = title;
    window.width = std::stoi(match[3]);
    window.height = std::stoi(match[4]);
    window.x = std::stoi(match[5]);
    window.y = std::stoi(match[6]);
    window.viewable = Run({"-id", window.id}).find("Map State: IsViewable") != std::string::npos;
    return window;
  }
  return std::nullopt;
}

}  // namespace Quillbeacon::Testing
