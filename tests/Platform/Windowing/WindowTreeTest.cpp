/*
 * Tests of the window tree: lookup, parents and ancestors, screen geometry, enumeration,
 * destruction, thread rules, visibility, minimising, hit-testing, focus and painting. The Windows
 * helper makes every window of a test with one registered class. Its procedure logs WM_PAINT,
 * WM_DESTROY and WM_NCDESTROY as the window title followed by the message number, and Paint builds
 * strings the same way for comparison. When the helper ends, it destroys the windows still alive,
 * newest first.
 */
#include "Platform/Windowing/WindowTree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Helpers/MessagePump.h"

namespace Quillbeacon::Platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Windows of one test, recording the messages each gets by the window's title.
class Windows {
 public:
  Windows() { RegisterClassW(L"tree_window", 0); }
  ~Windows() {
    // Going newest first reaches children before the parents they were made under. IsWindow skips
    // windows that a test or an earlier parent destruction already ended.
    for (auto window = made_.rbegin(); window != made_.rend(); ++window) {
      if (IsWindow(*window))
        DestroyWindow(*window);
    }
  }
  HWND Make(const wchar_t* title, HWND parent, RECT rect, DWORD style = WS_VISIBLE) {
    const std::wstring name = title;
    // Giving a parent adds WS_CHILD, and then rect is relative to the parent's client area.
    HWND window = CreateWindowExW(
        0, L"tree_window", title, style | (parent ? WS_CHILD : 0), rect.left, rect.top,
        rect.right - rect.left, rect.bottom - rect.top, parent,
        [this, name](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
          if (message == WM_PAINT || message == WM_DESTROY || message == WM_NCDESTROY) {
            log_.push_back(name + L" " + std::to_wstring(message));
          }
          return 0;
        });
    made_.push_back(window);
    return window;
  }
  std::vector<std::wstring> TakeLog() { return std::exchange(log_, {}); }

 private:
  std::vector<HWND> made_;
  std::vector<std::wstring> log_;
};

std::wstring Paint(const wchar_t* title) {
  return std::wstring(title) + L" " + std::to_wstring(WM_PAINT);
}

TEST(WindowTreeTest, ChildrenAreFoundByClassInOrderAndPlacedWithinTheirParents) {
  Windows windows;
  HWND viewer = windows.Make(L"viewer", nullptr, {100, 50, 900, 650});
  HWND pane = windows.Make(L"pane", viewer, {0, 500, 800, 600});
  HWND first = windows.Make(L"first", pane, {27, 10, 52, 35});
  HWND second = windows.Make(L"second", pane, {60, 10, 85, 35});

  // The class name matches regardless of case.
  EXPECT_EQ(FindWindowExW(viewer, nullptr, L"TREE_WINDOW", nullptr), pane);
  EXPECT_EQ(FindWindowExW(pane, nullptr, L"tree_window", nullptr), first);
  // Passing the previous match continues the search after it in creation order, and after the last
  // child the search gives nullptr.
  EXPECT_EQ(FindWindowExW(pane, first, L"tree_window", nullptr), second);
  EXPECT_EQ(FindWindowExW(pane, second, L"tree_window", nullptr), nullptr);
  EXPECT_EQ(FindWindowExW(pane, nullptr, nullptr, L"second"), second);
  EXPECT_EQ(FindWindowExW(pane, nullptr, L"other_class", nullptr), nullptr);
  EXPECT_EQ(GetParent(first), pane);
  EXPECT_EQ(GetParent(viewer), nullptr);
  EXPECT_EQ(GetAncestor(first, GA_PARENT), pane);
  // The root owner of a child is its top-level window.
  EXPECT_EQ(GetAncestor(first, GA_ROOTOWNER), viewer);
  EXPECT_EQ(GetAncestor(viewer, GA_ROOT), viewer);

  RECT rect;
  ASSERT_TRUE(GetWindowRect(second, &rect));
  // The screen position adds up the chain: 100 + 0 + 60 = 160 across and 50 + 500 + 10 = 560 down,
  // and the window keeps its 25 by 25 size.
  EXPECT_EQ(rect, (RECT{160, 560, 185, 585}));
  ASSERT_TRUE(GetClientRect(second, &rect));
  EXPECT_EQ(rect, (RECT{0, 0, 25, 25}));
  POINT point{160, 560};
  ASSERT_TRUE(ScreenToClient(pane, &point));
  EXPECT_EQ(point, (POINT{60, 10}));

  // Moving the parent carries its children; moving a child keeps its size.
  ASSERT_TRUE(SetWindowPos(viewer, nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  ASSERT_TRUE(GetWindowRect(second, &rect));
  // With the viewer at (10, 20), the same sums give 10 + 0 + 60 = 70 and 20 + 500 + 10 = 530.
  EXPECT_EQ(rect, (RECT{70, 530, 95, 555}));
  ASSERT_TRUE(SetWindowPos(first, nullptr, 47, 10, 0, 0, SWP_NOSIZE));
  ASSERT_TRUE(GetWindowRect(first, &rect));
  // The child's new x of 47 in the pane puts it at 10 + 0 + 47 = 57 on screen, still 25 wide.
  EXPECT_EQ(rect, (RECT{57, 530, 82, 555}));
  ASSERT_TRUE(SetWindowPos(pane, nullptr, 0, 0, 400, 90, SWP_NOMOVE));
  ASSERT_TRUE(GetWindowRect(pane, &rect));
  // SWP_NOMOVE keeps the pane's corner at (10, 520) while its size becomes 400 by 90.
  EXPECT_EQ(rect, (RECT{10, 520, 410, 610}));
}

TEST(WindowTreeTest, EnumWindowsListsTheTopLevelWindowsOnly) {
  Windows windows;
  HWND a = windows.Make(L"a", nullptr, {});
  windows.Make(L"a child", a, {});
  HWND b = windows.Make(L"b", nullptr, {});
  std::vector<HWND> seen;
  // EnumWindows answers 1 when every callback returned nonzero.
  ASSERT_EQ(EnumWindows(
                [](HWND window, LPARAM list) {
                  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
                  return 1;
                },
                reinterpret_cast<LPARAM>(&seen)),
            1);
  // Only a and b are kept before comparing, so any other top-level windows cannot affect the
  // check. They come in creation order, and the child never appears.
  std::erase_if(seen, [&](HWND window) { return window != a && window != b; });
  EXPECT_THAT(seen, ElementsAre(a, b));

  // The function stops the enumeration by answering 0.
  int calls = 0;
  EXPECT_EQ(EnumWindows(
                [](HWND, LPARAM count) {
                  ++*reinterpret_cast<int*>(count);
                  return 0;
                },
                reinterpret_cast<LPARAM>(&calls)),
            0);
  EXPECT_EQ(calls, 1);
}

TEST(WindowTreeTest, DestroyingAWindowDestroysItsChildrenInsideItsDestruction) {
  Windows windows;
  HWND top = windows.Make(L"top", nullptr, {}, 0);
  HWND child = windows.Make(L"child", top, {}, 0);
  HWND grandchild = windows.Make(L"grandchild", child, {}, 0);
  const auto message = [](const wchar_t* title, UINT number) {
    return std::wstring(title) + L" " + std::to_wstring(number);
  };
  ASSERT_TRUE(DestroyWindow(top));
  // WM_DESTROY goes from the top down before any WM_NCDESTROY, which then comes from the deepest
  // window back up.
  EXPECT_THAT(windows.TakeLog(),
              ElementsAre(message(L"top", WM_DESTROY), message(L"child", WM_DESTROY),
                          message(L"grandchild", WM_DESTROY), message(L"grandchild", WM_NCDESTROY),
                          message(L"child", WM_NCDESTROY), message(L"top", WM_NCDESTROY)));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(IsWindow(grandchild));
  // A destroyed window has no parent, and calls on its handle fail with
  // ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_EQ(GetParent(child), nullptr);
  RECT rect;
  EXPECT_FALSE(GetWindowRect(grandchild, &rect));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowTreeTest, AChildMustBelongToItsParentsThread) {
  Windows windows;
  HWND top = windows.Make(L"top", nullptr, {});
  HWND made = nullptr;
  DWORD error = 0;
  std::thread other([&] {
    // A window made on another thread may not be a child of a window owned by this thread.
    made = CreateWindowExW(0, L"tree_window", L"", WS_CHILD, 0, 0, 1, 1, top, nullptr);
    error = GetLastError();
  });
  other.join();
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

TEST(WindowTreeTest, ShownWindowsAreVisibleOnlyWithAllTheirParents) {
  Windows windows;
  HWND top = windows.Make(L"top", nullptr, {0, 0, 100, 100}, 0);
  HWND child = windows.Make(L"child", top, {10, 10, 20, 20}, 0);
  // ShowWindow answers whether the window was visible before. The child gets WS_VISIBLE in its
  // style but stays invisible while its parent is hidden.
  EXPECT_FALSE(ShowWindow(child, SW_SHOW));
  EXPECT_FALSE(IsWindowVisible(child));
  EXPECT_EQ(GetWindowStyle(child) & WS_VISIBLE, WS_VISIBLE);
  EXPECT_FALSE(ShowWindow(top, SW_SHOWNORMAL));
  EXPECT_TRUE(IsWindowVisible(child));
  // The top was shown by the previous call, so hiding it answers true.
  EXPECT_TRUE(ShowWindow(top, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(child));
  EXPECT_EQ(GetWindowStyle(top) & WS_VISIBLE, 0u);
}

// Each command from a minimised window and from a restored one: whether it is minimised and
// shown after.
TEST(WindowTreeTest, MinimiseAndRestoreCommandsMarkTheWindowAndTheOthersKeepTheMark) {
  struct Case {
    int command;
    bool minimised_after_minimised;
    bool minimised_after_restored;
    bool shown;
  };
  // SW_SHOW and SW_HIDE leave the minimised mark as it was. The minimise commands set the mark and
  // the restore commands clear it, whatever the start.
  const Case cases[] = {
      {SW_MINIMIZE, true, true, true},     {SW_SHOWMINIMIZED, true, true, true},
      {SW_SHOWNORMAL, false, false, true}, {SW_RESTORE, false, false, true},
      {SW_SHOW, true, false, true},        {SW_HIDE, true, false, false},
  };
  Windows windows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    for (const bool minimised : {true, false}) {
      HWND window = windows.Make(L"Fenêtre 窓", nullptr, {0, 0, 100, 100},
                                 WS_VISIBLE | (minimised ? WS_MINIMIZE : 0));
      EXPECT_EQ(IsIconic(window), minimised);
      ShowWindow(window, c.command);
      const bool expected = minimised ? c.minimised_after_minimised : c.minimised_after_restored;
      EXPECT_EQ(IsIconic(window), expected);
      // The mark is the WS_MINIMIZE style bit, kept in step with IsIconic.
      EXPECT_EQ(GetWindowStyle(window) & WS_MINIMIZE, expected ? WS_MINIMIZE : 0u);
      EXPECT_EQ(IsWindowVisible(window), c.shown);
      DestroyWindow(window);
      EXPECT_FALSE(IsIconic(window));
    }
  }
}

TEST(WindowTreeTest, WindowFromPointFindsTheDeepestShownWindowOnTop) {
  Windows windows;
  HWND below = windows.Make(L"below", nullptr, {0, 0, 100, 100});
  HWND above = windows.Make(L"above", nullptr, {50, 50, 150, 150});
  HWND child = windows.Make(L"child", above, {10, 10, 30, 30});
  HWND hidden = windows.Make(L"hidden", above, {0, 0, 100, 100}, 0);
  EXPECT_EQ(WindowFromPoint({10, 10}), below);
  // The child covers screen (60, 60) to (80, 80), with its right and bottom edges excluded, so
  // (79, 79) hits it and (80, 80) falls through to above. A point inside both top-level windows
  // goes to the child of above, not to below.
  EXPECT_EQ(WindowFromPoint({60, 60}), child);
  EXPECT_EQ(WindowFromPoint({79, 79}), child);
  EXPECT_EQ(WindowFromPoint({80, 80}), above);
  EXPECT_EQ(WindowFromPoint({200, 200}), nullptr);
  // The hidden child covers this point but is skipped.
  EXPECT_NE(WindowFromPoint({55, 55}), hidden);
}

TEST(WindowTreeTest, ForegroundIsARootAndCanBeLocked) {
  Windows windows;
  HWND viewer = windows.Make(L"viewer", nullptr, {});
  HWND button = windows.Make(L"button", viewer, {});
  HWND other = windows.Make(L"other", nullptr, {});
  ASSERT_TRUE(SetForegroundWindow(button));
  // Asking for a child makes its root the foreground window.
  EXPECT_EQ(GetForegroundWindow(), viewer);

  ASSERT_TRUE(LockSetForegroundWindow(LSFW_LOCK));
  // While the lock holds, the foreground cannot move to another window.
  EXPECT_FALSE(SetForegroundWindow(other));
  EXPECT_EQ(GetForegroundWindow(), viewer);
  ASSERT_TRUE(LockSetForegroundWindow(LSFW_UNLOCK));
  EXPECT_TRUE(SetForegroundWindow(other));

  EXPECT_EQ(SetFocus(button), nullptr);
  // SetFocus answers the previous focus: nullptr at first, and then button.
  EXPECT_EQ(SetFocus(viewer), button);
  EXPECT_EQ(GetFocus(), viewer);
  DestroyWindow(viewer);
  // Destroying the viewer also destroys button and leaves no focus.
  EXPECT_EQ(GetFocus(), nullptr);
  EXPECT_EQ(SetFocus(viewer), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowTreeTest, TheLoopPaintsAShownInvalidWindowOnce) {
  Windows windows;
  HWND top = windows.Make(L"top", nullptr, {0, 0, 10, 10}, 0);
  HWND child = windows.Make(L"child", top, {0, 0, 5, 5});
  Testing::PumpMessages();
  EXPECT_THAT(windows.TakeLog(), IsEmpty());  // the child waits for its parent to show

  ShowWindow(top, SW_SHOW);
  Testing::PumpMessages();
  // Showing the top paints it and then the child, each once, and the next pump finds nothing left
  // to paint.
  EXPECT_THAT(windows.TakeLog(), ElementsAre(Paint(L"top"), Paint(L"child")));
  Testing::PumpMessages();
  EXPECT_THAT(windows.TakeLog(), IsEmpty());

  // Invalidating alone waits for the loop; RDW_UPDATENOW paints at once.
  ASSERT_TRUE(RedrawWindow(child, RDW_INVALIDATE));
  EXPECT_THAT(windows.TakeLog(), IsEmpty());
  ASSERT_TRUE(RedrawWindow(child, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW));
  // RDW_UPDATENOW paints inside the call and uses up the pending invalidation, so the following
  // pump paints nothing.
  EXPECT_THAT(windows.TakeLog(), ElementsAre(Paint(L"child")));
  Testing::PumpMessages();
  EXPECT_THAT(windows.TakeLog(), IsEmpty());

  // A resize repaints; a move does not.
  SetWindowPos(child, nullptr, 1, 1, 0, 0, SWP_NOSIZE);
  Testing::PumpMessages();
  EXPECT_THAT(windows.TakeLog(), IsEmpty());
  SetWindowPos(child, nullptr, 0, 0, 6, 6, SWP_NOMOVE);
  Testing::PumpMessages();
  EXPECT_THAT(windows.TakeLog(), ElementsAre(Paint(L"child")));
}

TEST(WindowTreeTest, PaintedPixelsStayUntilTheSizeChanges) {
  Windows windows;
  HWND window = windows.Make(L"window", nullptr, {0, 0, 3, 2});
  EXPECT_THAT(GetWindowPixels(window), ElementsAre(0u, 0u, 0u, 0u, 0u, 0u));

  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  ASSERT_NE(dc, nullptr);
  // A new window is wholly invalid, so the paint rectangle is its full 3 by 2 client area.
  EXPECT_EQ(paint.rcPaint, (RECT{0, 0, 3, 2}));
  // Two by two pixels at (2, 0): the column outside the window is cut off.
  const std::uint32_t square[] = {0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004};
  EXPECT_EQ(SetDIBitsToDevice(dc, 2, 0, 2, 2, square), 2);
  EXPECT_TRUE(EndPaint(window, &paint));
  // Pixels are row-major, three per row. The square's left column lands at index 2 in row 0 and
  // index 5 in row 1, and its right column at x = 3 is dropped.
  EXPECT_THAT(GetWindowPixels(window), ElementsAre(0u, 0u, 0xFF000001, 0u, 0u, 0xFF000003));

  SetWindowPos(window, nullptr, 0, 0, 1, 1, SWP_NOMOVE);
  // Resizing to 1 by 1 leaves one fresh zero pixel, and nothing painted survives.
  EXPECT_THAT(GetWindowPixels(window), ElementsAre(0u));
  DestroyWindow(window);
  // A destroyed window has no pixels.
  EXPECT_THAT(GetWindowPixels(window), IsEmpty());
}

}  // namespace
}  // namespace Quillbeacon::Platform
