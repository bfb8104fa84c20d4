/*
 * Keeps the window tree as process-wide state. A map from handle to Node holds each window's
 * geometry, visibility, paint state and pixels, and a creation-order list decides stacking among
 * siblings; the state also holds the foreground window, the focus and the foreground lock. One
 * mutex guards all of it, and each function locks it and resolves handles through Find. The detail
 * functions let the window layer add, rename and remove windows and take the next window to paint.
 * Painting goes BeginPaint, SetDIBitsToDevice, EndPaint, storing pixels in the node, and
 * GetWindowPixels reads them back.
 */
#include "Platform/Windowing/WindowTree.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "LibCommon/Text.h"

namespace Quillbeacon::Platform {

// Only names its window. BeginPaint allocates it and EndPaint deletes it.
struct DeviceContext {
  HWND window = nullptr;
};

namespace {

struct Node {
  HWND parent = nullptr;
  HWND owner = nullptr;
  bool enabled = true;
  DWORD thread_id = 0;
  // Lowercased by ToLower, so FindWindowExW matches class names regardless of case.
  std::wstring class_name;  // folded
  std::wstring title;
  // For a top-level window the parent is null, so this is in screen coordinates.
  RECT rect;  // in the parent's client coordinates
  bool shown = false;
  bool minimized = false;
  // Set when the window needs WM_PAINT. It is cleared by TakeWindowToPaint, by RedrawWindow with
  // RDW_UPDATENOW, or by BeginPaint.
  bool invalid = false;
  // Once painted, holds width*height pixels row by row. A resize clears it, so pixels of the old
  // size are not kept.
  std::vector<std::uint32_t> pixels;  // empty until painted
};

struct Tree {
  std::mutex lock;
  std::map<HWND, Node> nodes;
  // Later entries lie above earlier siblings, and BringWindowToTop moves a window to the end. Hit
  // walks the list backwards so that the topmost window wins.
  std::vector<HWND> order;  // creation order: siblings lie above those made before them
  HWND foreground = nullptr;
  HWND focus = nullptr;
  // While set, SetForegroundWindow fails with ERROR_ACCESS_DENIED.
  bool foreground_locked = false;
};

Tree& GetTree() {
  static auto* tree = new Tree;  // never destroyed: threads may use it during exit
  return *tree;
}

// The node of a window that is still there; null with ERROR_INVALID_WINDOW_HANDLE. Caller
// holds the lock.
Node* Find(Tree& tree, HWND window) {
  const auto found = tree.nodes.find(window);
  if (found == tree.nodes.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return &found->second;
}

int Width(const RECT& rect) {
  return rect.right - rect.left;
}
int Height(const RECT& rect) {
  return rect.bottom - rect.top;
}

// The window's top-left corner on the screen. Caller holds the lock.
POINT ScreenOrigin(Tree& tree, HWND window) {
  // Adds the rect corner of the window and of each ancestor, since a client area starts at its
  // rect corner here. Example: a child at (10, 5) in a top-level window at (100, 200) starts at
  // (110, 205) on the screen.
  POINT origin;
  for (const Node* node = Find(tree, window); node != nullptr;
       node = node->parent ? Find(tree, node->parent) : nullptr) {
    origin.x += node->rect.left;
    origin.y += node->rect.top;
  }
  return origin;
}

// Answers false as soon as the window or any ancestor is not shown.
bool Visible(Tree& tree, HWND window) {
  for (const Node* node = Find(tree, window); node != nullptr;
       node = node->parent ? Find(tree, node->parent) : nullptr) {
    if (!node->shown)
      return false;
  }
  return true;
}

// Climbs parent links to the top-level window, and answers null when the window or an ancestor is
// gone.
HWND Root(Tree& tree, HWND window) {
  const Node* node = Find(tree, window);
  while (node != nullptr && node->parent != nullptr) {
    window = node->parent;
    node = Find(tree, window);
  }
  return node != nullptr ? window : nullptr;
}

// In stacking order, bottom first. A null parent gives the top-level windows.
std::vector<HWND> Children(Tree& tree, HWND parent) {
  std::vector<HWND> children;
  for (HWND window : tree.order) {
    if (tree.nodes.at(window).parent == parent)
      children.push_back(window);
  }
  return children;
}

// The deepest shown window under `parent` (null: the top level) holding the point, given in
// the parent's client coordinates. Caller holds the lock.
HWND Hit(Tree& tree, HWND parent, POINT point) {
  const std::vector<HWND> children = Children(tree, parent);
  // The first shown sibling that holds the point is searched further, with the point moved into
  // its client coordinates. Example: (15, 10) in a child at (10, 5, 50, 40) searches its children
  // at (5, 5). A hidden window hides its whole subtree from the search.
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    const Node& node = tree.nodes.at(*child);
    const RECT& r = node.rect;
    if (!node.shown || point.x < r.left || point.x >= r.right || point.y < r.top ||
        point.y >= r.bottom) {
      continue;
    }
    const HWND deeper = Hit(tree, *child, POINT{point.x - r.left, point.y - r.top});
    return deeper != nullptr ? deeper : *child;
  }
  return nullptr;
}

}  // namespace

void detail::AddTreeWindow(HWND window, HWND parent, HWND owner, DWORD thread_id,
                           const std::wstring& class_name, const std::wstring& title, DWORD style,
                           const RECT& rect) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  Node node;
  node.parent = parent;
  node.owner = owner;
  node.thread_id = thread_id;
  node.class_name = ToLower(class_name);
  node.title = title;
  node.rect = rect;
  node.shown = (style & WS_VISIBLE) != 0;
  node.minimized = (style & WS_MINIMIZE) != 0;
  // A window made visible starts out invalid, so it gets a first WM_PAINT.
  node.invalid = node.shown;
  tree.nodes[window] = std::move(node);
  tree.order.push_back(window);
}

void detail::SetTreeWindowTitle(HWND window, const std::wstring& title) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  if (Node* node = Find(tree, window))
    node->title = title;
}

std::vector<HWND> detail::TreeChildren(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  return Children(tree, window);
}

void detail::RemoveTreeWindow(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  if (tree.nodes.erase(window) == 0)
    return;
  // Foreground, focus and owner links to the window are cleared, so none of them answers a gone
  // handle.
  std::erase(tree.order, window);
  if (tree.foreground == window)
    tree.foreground = nullptr;
  if (tree.focus == window)
    tree.focus = nullptr;
  for (auto& [other, node] : tree.nodes) {
    if (node.owner == window)
      node.owner = nullptr;
  }
}

bool detail::IsTreeWindowShown(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  return node != nullptr && node->shown;
}

bool detail::IsTreeWindowMinimized(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  return node != nullptr && node->minimized;
}

HWND detail::TakeWindowToPaint(DWORD thread_id) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  // Scans in creation order and takes the earliest invalid, visible window of that thread.
  // Clearing its flag makes each invalidation yield one paint.
  for (HWND window : tree.order) {
    Node& node = tree.nodes.at(window);
    if (node.invalid && node.thread_id == thread_id && Visible(tree, window)) {
      node.invalid = false;
      return window;
    }
  }
  return nullptr;
}

HWND GetParent(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  return node != nullptr ? node->parent : nullptr;
}

HWND GetAncestor(HWND window, UINT flags) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  if (node == nullptr)
    return nullptr;
  switch (flags) {
    case GA_PARENT:
      return node->parent;
    case GA_ROOT:
    case GA_ROOTOWNER:
      return Root(tree, window);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

HWND FindWindowExW(HWND parent, HWND child_after, const wchar_t* class_name, const wchar_t* title) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  if (parent != nullptr && Find(tree, parent) == nullptr)
    return nullptr;
  // A null class or title matches any. The search starts after child_after, which must be a child
  // of `parent`.
  const std::wstring folded = class_name != nullptr ? ToLower(class_name) : std::wstring();
  const std::vector<HWND> children = Children(tree, parent);
  auto next = children.begin();
  if (child_after != nullptr) {
    next = std::find(children.begin(), children.end(), child_after);
    if (next == children.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    ++next;
  }
  for (; next != children.end(); ++next) {
    const Node& node = tree.nodes.at(*next);
    if ((class_name == nullptr || node.class_name == folded) &&
        (title == nullptr || node.title == title)) {
      return *next;
    }
  }
  // No match answers null with ERROR_SUCCESS, so it can be told apart from a bad handle.
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

BOOL EnumWindows(WNDENUMPROC function, LPARAM lParam) {
  std::vector<HWND> windows;
  {
    Tree& tree = GetTree();
    std::lock_guard lock(tree.lock);
    // Copied under the lock, then the callback runs without it, so it can call back into the tree.
    // A callback that answers 0 stops the walk, and EnumWindows then answers 0.
    windows = Children(tree, nullptr);
  }
  for (HWND window : windows) {
    if (!function(window, lParam))
      return 0;
  }
  return 1;
}

bool GetWindowRect(HWND window, RECT* rect) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  if (node == nullptr)
    return false;
  const POINT origin = ScreenOrigin(tree, window);
  *rect = RECT{origin.x, origin.y, origin.x + Width(node->rect), origin.y + Height(node->rect)};
  return true;
}

bool GetClientRect(HWND window, RECT* rect) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  if (node == nullptr)
    return false;
  *rect = RECT{0, 0, Width(node->rect), Height(node->rect)};
  return true;
}

bool ScreenToClient(HWND window, POINT* point) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  if (Find(tree, window) == nullptr)
    return false;
  const POINT origin = ScreenOrigin(tree, window);
  point->x -= origin.x;
  point->y -= origin.y;
  return true;
}

bool SetWindowPos(HWND window, HWND /*insert_after*/, int x, int y, int width, int height,
                  UINT flags) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  Node* node = Find(tree, window);
  if (node == nullptr)
    return false;
  RECT& rect = node->rect;
  // A move keeps the size; width and height play no part in it.
  if (!(flags & SWP_NOMOVE))
    rect = RECT{x, y, x + Width(rect), y + Height(rect)};
  // Only a real change of size drops the pixels and invalidates. Negative sizes clamp to zero, so
  // width -5 gives right == left.
  if (!(flags & SWP_NOSIZE) && (width != Width(rect) || height != Height(rect))) {
    rect.right = rect.left + std::max(width, 0);
    rect.bottom = rect.top + std::max(height, 0);
    node->pixels.clear();
    node->invalid = true;
  }
  // Showing invalidates only a window that was hidden; when both flags are given, SWP_SHOWWINDOW
  // wins.
  if (flags & SWP_SHOWWINDOW) {
    node->invalid = node->invalid || !node->shown;
    node->shown = true;
  } else if (flags & SWP_HIDEWINDOW) {
    node->shown = false;
  }
  return true;
}

bool ShowWindow(HWND window, int command) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  Node* node = Find(tree, window);
  if (node == nullptr)
    return false;
  const bool was_shown = node->shown;
  // Every command but SW_HIDE shows the window. The answer is whether it was shown before.
  node->shown = command != SW_HIDE;
  if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED)
    node->minimized = true;
  else if (command == SW_SHOWNORMAL || command == SW_RESTORE)
    node->minimized = false;
  if (node->shown && !was_shown)
    node->invalid = true;
  return was_shown;
}

bool IsIconic(HWND window) {
  return detail::IsTreeWindowMinimized(window);
}

bool IsWindowVisible(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  return Visible(tree, window);
}

HWND WindowFromPoint(POINT point) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  return Hit(tree, nullptr, point);
}

bool SetForegroundWindow(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const HWND root = Root(tree, window);
  if (root == nullptr)
    return false;
  if (tree.foreground_locked) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The foreground is always a top-level window, so a child brings its root forward.
  tree.foreground = root;
  return true;
}

bool EnableWindow(HWND window, BOOL enable) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  Node* node = Find(tree, window);
  if (node == nullptr)
    return false;
  const bool was_disabled = !node->enabled;
  node->enabled = enable != 0;
  // Answers true when the window was disabled before.
  return was_disabled;
}

bool IsWindowEnabled(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  return node != nullptr && node->enabled;
}

bool BringWindowToTop(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  if (Find(tree, window) == nullptr)
    return false;
  // The window ends up above its siblings for hit tests and child order.
  std::erase(tree.order, window);
  tree.order.push_back(window);
  return true;
}

HWND GetWindow(HWND window, UINT command) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  if (node == nullptr)
    return nullptr;
  if (command == GW_OWNER)
    return node->owner;
  if (command == GW_CHILD) {
    const std::vector<HWND> children = Children(tree, window);
    // The first child in the order list, which is the bottom-most one.
    return children.empty() ? nullptr : children.front();
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

HWND GetForegroundWindow() {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  return tree.foreground;
}

bool LockSetForegroundWindow(UINT code) {
  if (code != LSFW_LOCK && code != LSFW_UNLOCK) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  // One unlock clears the lock however many times it was set.
  tree.foreground_locked = code == LSFW_LOCK;
  return true;
}

HWND SetFocus(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  // Null clears the focus. A bad handle leaves the focus unchanged, and the previous focus is
  // answered.
  if (window != nullptr && Find(tree, window) == nullptr)
    return nullptr;
  return std::exchange(tree.focus, window);
}

HWND GetFocus() {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  return tree.focus;
}

bool RedrawWindow(HWND window, UINT flags) {
  {
    Tree& tree = GetTree();
    std::lock_guard lock(tree.lock);
    Node* node = Find(tree, window);
    if (node == nullptr)
      return false;
    if (flags & RDW_INVALIDATE)
      node->invalid = true;
    // With RDW_UPDATENOW, a window that is invalid and visible gets WM_PAINT now.
    if (!(flags & RDW_UPDATENOW) || !node->invalid || !Visible(tree, window))
      return true;
    // Cleared before sending, so TakeWindowToPaint does not hand the same window out again.
    node->invalid = false;
  }
  // Sent after the lock is released, so a handler that calls BeginPaint can take the lock.
  SendMessageW(window, WM_PAINT, 0, 0);
  return true;
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  Node* node = Find(tree, window);
  if (node == nullptr)
    return nullptr;
  // The paint rect covers the whole client area.
  node->invalid = false;
  *paint = PAINTSTRUCT{new DeviceContext{window}, true,
                       RECT{0, 0, Width(node->rect), Height(node->rect)}};
  return paint->hdc;
}

bool EndPaint(HWND /*window*/, const PAINTSTRUCT* paint) {
  delete paint->hdc;
  return true;
}

// Copies a width×height block to (x, y) in client coordinates, clipped to the window. Starting at
// -x or -y skips what lies left of or above zero, and the loop bounds stop at the far edges.
// Example: 4×4 at (-2, 0) in a window 3 wide writes source columns 2 and 3 into window columns 0
// and 1.
int SetDIBitsToDevice(HDC dc, int x, int y, int width, int height, const std::uint32_t* pixels) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  Node* node = dc != nullptr ? Find(tree, dc->window) : nullptr;
  if (node == nullptr)
    return 0;
  const int window_width = Width(node->rect), window_height = Height(node->rect);
  // Sized to the window on the first draw, with new entries zero; a later draw keeps earlier
  // pixels.
  node->pixels.resize(static_cast<std::size_t>(window_width) * window_height);
  for (int row = std::max(0, -y); row < height && y + row < window_height; ++row) {
    for (int column = std::max(0, -x); column < width && x + column < window_width; ++column) {
      node->pixels[static_cast<std::size_t>(y + row) * window_width + x + column] =
          pixels[static_cast<std::size_t>(row) * width + column];
    }
  }
  // Answers `height` even when rows were clipped.
  return height;
}

std::vector<std::uint32_t> GetWindowPixels(HWND window) {
  Tree& tree = GetTree();
  std::lock_guard lock(tree.lock);
  const Node* node = Find(tree, window);
  if (node == nullptr)
    return {};
  std::vector<std::uint32_t> pixels = node->pixels;
  // Pads to the window's size, so a window never painted gives width*height zeros.
  pixels.resize(static_cast<std::size_t>(Width(node->rect)) * Height(node->rect));
  return pixels;
}

}  // namespace Quillbeacon::Platform
