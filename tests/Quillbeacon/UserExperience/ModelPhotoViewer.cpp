/*
 * Builds a fake photo viewer's window tree for tests, plus the clipboard helpers those tests
 * share. The constructor registers the window classes and creates the top-level window, whose
 * messages a lambda passes to OnMessage. It then adds the pane, the bar and two buttons, as far as
 * ViewerParts allow. OnMessage records every key and calls Copy on Ctrl+C; Copy writes either a
 * file-drop block with text or a bitmap alone. PutOnClipboard and ClipboardContents open the
 * clipboard with no owner window.
 */
#include "ModelPhotoViewer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "LibCommon/Unicode.h"
#include "Platform/Windowing/Input.h"

namespace Quillbeacon::Testing {

using namespace Platform;

namespace {

// Called from every constructor, so a second viewer relies on repeated registration failing
// harmlessly.
void RegisterClasses() {
  for (const wchar_t* name : {L"Photo_Lightweight_Viewer", L"Photos_NavigationPane",
                              L"Photos_NavigationBar", L"Photos_ButtonEx"}) {
    RegisterClassW(name, 0);  // fails harmlessly once registered
  }
}

}  // namespace

// Example: {L"a"} gives 20 header bytes, then 'a',0 and 0,0 ending the name, then 0,0 ending the
// list, 26 bytes in all. An empty list gives 22.
ClipboardData DropFilesBlock(const std::vector<std::wstring>& files) {
  // DROPFILES: the list's offset (20), the drop point (0, 0), not in the non-client area,
  // wide names.
  const std::uint32_t record[] = {20, 0, 0, 0, 1};
  // Five 4-byte fields make 20 bytes, matching the offset in the first field, so the names start
  // right after the header.
  ClipboardData block(sizeof record);
  std::memcpy(block.data(), record, sizeof record);
  for (const std::wstring& file : files) {
    const std::string name = ToUtf16Le(file);
    block.insert(block.end(), name.begin(), name.end());
    block.insert(block.end(), {0, 0});
  }
  block.insert(block.end(), {0, 0});
  return block;
}

void PutOnClipboard(const std::vector<std::pair<UINT, ClipboardData>>& data) {
  // On failure the assertion returns from this function, so the clipboard is left untouched.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  for (const auto& [format, bytes] : data)
    SetClipboardData(format, bytes);
  CloseClipboard();
}

std::vector<std::pair<UINT, ClipboardData>> ClipboardContents() {
  std::vector<std::pair<UINT, ClipboardData>> contents;
  EXPECT_TRUE(OpenClipboard(nullptr));
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format))
    contents.emplace_back(format, *GetClipboardData(format));
  CloseClipboard();
  return contents;
}

// With pane off only the top window exists; with bar off the pane exists but bar_ stays null and
// buttons_ empty. In both cases laid_out has no effect.
ModelPhotoViewer::ModelPhotoViewer(std::vector<std::wstring> shown, int x, int y, bool laid_out,
                                   ViewerParts parts)
    : shown_(std::move(shown)) {
  RegisterClasses();
  window_ =
      CreateWindowExW(0, L"Photo_Lightweight_Viewer", L"Photo Viewer", WS_VISIBLE, x, y, 800, 600,
                      nullptr, [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
                        return OnMessage(window, message, wParam, lParam);
                      });
  if (!parts.pane)
    return;
  HWND pane = CreateWindowExW(0, L"Photos_NavigationPane", L"", WS_CHILD | WS_VISIBLE, 0, 540, 800,
                              60, window_, nullptr);
  if (!parts.bar)
    return;
  bar_ = CreateWindowExW(0, L"Photos_NavigationBar", L"", WS_CHILD | WS_VISIBLE, 200, 10, 400, 40,
                         pane, nullptr);
  // Both buttons start at x 0 until LayOut moves them.
  for (int i = 0; i < 2; ++i) {
    buttons_.push_back(CreateWindowExW(0, L"Photos_ButtonEx", L"", WS_CHILD | WS_VISIBLE, 0, 8, 25,
                                       25, bar_, nullptr));
  }
  if (laid_out)
    LayOut();
}

ModelPhotoViewer::~ModelPhotoViewer() {
  Close();
}

// Yields null when no bar was made or it no longer exists. It only finds a child of that class
// that something other than this model put on the bar.
HWND ModelPhotoViewer::button() const {
  return bar_ != nullptr && IsWindow(bar_)
             ? FindWindowExW(bar_, nullptr, L"WindowsPhotoViewerButton", nullptr)
             : nullptr;
}

// After LayOut, the first button reads back as (kFirstButtonX, 8), because SetWindowPos placed it
// in the bar's client coordinates.
POINT ModelPhotoViewer::PlaceInBar(HWND child) const {
  RECT rect;
  EXPECT_TRUE(GetWindowRect(child, &rect));
  POINT place{rect.left, rect.top};
  ScreenToClient(bar_, &place);
  return place;
}

void ModelPhotoViewer::LayOut() {
  SetWindowPos(buttons_[0], nullptr, kFirstButtonX, 8, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  SetWindowPos(buttons_[1], nullptr, kSecondButtonX, 8, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// A second call, such as the destructor's after an explicit Close, finds no window and does
// nothing.
void ModelPhotoViewer::Close() {
  if (window_ != nullptr && IsWindow(window_))
    DestroyWindow(window_);
}

LRESULT ModelPhotoViewer::OnMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_KEYDOWN || message == WM_KEYUP) {
    keys_.push_back({message, wParam, lParam});
    // Control state comes only from this window's own key messages, so a 'C' key-down copies only
    // while the last VK_CONTROL message here was a key-down.
    if (wParam == VK_CONTROL)
      control_down_ = message == WM_KEYDOWN;
    else if (wParam == 'C' && message == WM_KEYDOWN && control_down_ && answers_copy_)
      Copy();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void ModelPhotoViewer::Copy() {
  ++copies_;
  // Owned by the viewer's window, unlike PutOnClipboard, which opens the clipboard for no window.
  ASSERT_TRUE(OpenClipboard(window_));
  EmptyClipboard();
  // With no files, only a three-byte CF_BITMAP is put; otherwise CF_HDROP plus CF_UNICODETEXT
  // holding "v" and a terminator in UTF-16LE.
  if (shown_.empty()) {
    SetClipboardData(CF_BITMAP, {1, 2, 3});
  } else {
    SetClipboardData(CF_HDROP, DropFilesBlock(shown_));
    SetClipboardData(CF_UNICODETEXT, {'v', 0, 0, 0});
  }
  CloseClipboard();
}

}  // namespace Quillbeacon::Testing
