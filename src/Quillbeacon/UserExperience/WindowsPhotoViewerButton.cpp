/*
 * Builds the share button on a photo viewer's navigation bar and runs its life. The constructor
 * loads the button's picture, creates a child window of the bar whose messages reach
 * ProcessWindowMessage, and keeps a placement timer running until the viewer's two buttons are
 * moved aside and the button is shown. A click or a space-bar release runs Share: it saves the
 * restorable clipboard formats, brings the viewer to the front and types Ctrl+C while listening
 * for clipboard changes. The first change, or the copy timer, ends the wait; copied files become a
 * bundle for the hand-over and the saved clipboard is put back.
 */
#include "Quillbeacon/UserExperience/WindowsPhotoViewerButton.h"

#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibPlugin/PluginCommon.h"
#include "LibWin32/Clipboard.h"
#include "LibWin32/DataObject.h"
#include "LibWin32/Folders.h"
#include "LibWin32/Image.h"
#include "LibWin32/Library.h"
#include "Platform/Shell/DragDrop.h"
#include "Platform/Windowing/Desktop.h"
#include "Platform/Windowing/Input.h"
#include "Quillbeacon/PageInterface/PageContent.h"
#include "Quillbeacon/PageInterface/Resources.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

constexpr UINT_PTR kPlacementTimer = 0;
constexpr UINT_PTR kCopyTimer = 1;

// Converts a system colour to 0xAARRGGBB, always opaque: red 0x10, green 0x20 and blue 0x30 give
// 0xFF102030.
std::uint32_t SystemColour(int index) {
  const COLORREF colour = GetSysColor(index);
  return 0xFF000000 + GetRValue(colour) * 65536u + GetGValue(colour) * 256u + GetBValue(colour);
}

// Whether the clipboard's data of the format can be saved as bytes and put back as they were.
// Bitmaps, palettes and enhanced metafiles (and the other GDI objects) are handles rather than
// memory; a metafile picture is memory holding a handle, which emptying the clipboard frees.
bool Restorable(UINT format) {
  // Standard clipboard format numbers, declared here; the 0x300 to 0x3FF range holds GDI-object
  // formats, which are refused as well.
  constexpr UINT CF_METAFILEPICT = 3, CF_PALETTE = 9, CF_DSPBITMAP = 0x82,
                 CF_DSPMETAFILEPICT = 0x83, CF_DSPENHMETAFILE = 0x8E, CF_GDIOBJFIRST = 0x300,
                 CF_GDIOBJLAST = 0x3FF;
  switch (format) {
    case CF_BITMAP:
    case CF_ENHMETAFILE:
    case CF_METAFILEPICT:
    case CF_PALETTE:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE:
      return false;
    default:
      return format < CF_GDIOBJFIRST || format > CF_GDIOBJLAST;
  }
}

// The top-left corner of a child of the bar, in the bar's client coordinates.
POINT PlaceInBar(HWND bar, HWND child) {
  RECT rect;
  if (!GetWindowRect(child, &rect))
    Raise(WindowsError::FromLastError(L"GetWindowRect"));
  // Only the top-left corner is converted, since MoveButtons needs no size.
  POINT place{rect.left, rect.top};
  ScreenToClient(bar, &place);
  return place;
}

// Moves the viewer's two buttons right by the shifts (back with negative shifts). The first
// button's place tells whether they stand moved: 27 + 20 or more after a move of 20.
void MoveButtons(HWND bar, int first_shift, int second_shift) {
  // No bar, or fewer than two viewer buttons, leaves everything as it is.
  if (bar == nullptr)
    return;
  HWND first = FindWindowExW(bar, nullptr, L"Photos_ButtonEx", nullptr);
  HWND second = first ? FindWindowExW(bar, first, L"Photos_ButtonEx", nullptr) : nullptr;
  if (first == nullptr || second == nullptr)
    return;
  const POINT place = PlaceInBar(bar, first);
  QB_LOG(3) << L"WPV button 1 pos: " << place.x << L", " << place.y;
  // Raised rather than returned, so OnTimer leaves the placement timer running and tries again.
  if (place.x == 0)
    Raise(Exception(L"WPV not moved own buttons"));  // the viewer has not laid them out yet
  const int rest = WindowsPhotoViewerButton::kViewerButtonX;
  // Moving right by 20 happens only while the first button is left of 47: at 27 it goes to 47, and
  // at 47 it stays. Moving back by 20 happens only at 47 or more, so 47 goes to 27. Repeated calls
  // never push the buttons twice.
  const bool move = first_shift > 0 ? place.x < rest + first_shift : place.x >= rest - first_shift;
  if (!move)
    return;
  constexpr UINT kFlags = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE;
  SetWindowPos(first, nullptr, place.x + first_shift, place.y, 0, 0, kFlags);
  // The second button's place is read after the first has moved, and it shifts by its own, smaller
  // amount.
  const POINT second_place = PlaceInBar(bar, second);
  QB_LOG(3) << L"WPV button 2 pos: " << second_place.x << L", " << second_place.y;
  SetWindowPos(second, nullptr, second_place.x + second_shift, second_place.y, 0, 0, kFlags);
}

// Frees the HDROP built from the clipboard's bytes when its owner leaves scope.
struct DropDeleter {
  void operator()(HDROP drop) const { GlobalFree(drop); }
};

}  // namespace

// Takes only the first pane and that pane's first bar; the log line says which of the two was
// missing.
HWND GetNavigationBar(HWND viewer) {
  HWND pane = FindWindowExW(viewer, nullptr, L"Photos_NavigationPane", nullptr);
  if (pane == nullptr) {
    QB_LOG(2) << L"Photos_NavigationPane not found";
    return nullptr;
  }
  HWND bar = FindWindowExW(pane, nullptr, L"Photos_NavigationBar", nullptr);
  if (bar == nullptr)
    QB_LOG(2) << L"Photos_NavigationBar not found";
  return bar;
}

void CreateWindowsPhotoViewerButton(HWND viewer, HandOverBundle hand_over,
                                    ProgramContent& content) {
  HWND bar = GetNavigationBar(viewer);
  if (bar == nullptr)
    return;
  // On success the object deletes itself when its window is destroyed; if the constructor throws,
  // the new-expression frees the memory and the error stops here.
  try {
    // The window owns the button from here on.
    new WindowsPhotoViewerButton(viewer, bar, std::move(hand_over), content);
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Exception caught while creating button: " << error;
  }
}

void DestroyWindowsPhotoViewerButton(HWND viewer) {
  HWND bar = GetNavigationBar(viewer);
  if (bar == nullptr)
    return;
  // Destroying the window sends WM_NCDESTROY, which deletes the object; its destructor moves the
  // viewer's buttons back.
  if (HWND button = FindWindowExW(bar, nullptr, WindowsPhotoViewerButton::kClassName, nullptr))
    DestroyWindow(button);
}

WindowsPhotoViewerButton::DisplayStyle WindowsPhotoViewerButton::GetDisplayStyle() {
  if (Win32::DwmIsCompositionEnabled())
    return kComposed;
  HIGHCONTRASTW high_contrast;
  if (SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof high_contrast, &high_contrast, 0) &&
      (high_contrast.dwFlags & HCF_HIGHCONTRASTON) != 0) {
    return kHighContrast;
  }
  // A WindowsError while reading the theme name counts as no visual style; other errors pass on to
  // the caller.
  try {
    if (!Win32::GetCurrentThemeFileName().empty())
      return kThemed;
  } catch (const WindowsError&) {
    // No visual style: the classic look.
  }
  return kClassic;
}

std::uint32_t WindowsPhotoViewerButton::GetBackgroundColor(DisplayStyle style, HWND viewer) {
  switch (style) {
    case kComposed:
      return 0x00000000;
    case kHighContrast:
      return 0xFF000000;
    case kThemed:
      // Worked out again on each paint, so the background follows the viewer's caption as the
      // viewer gains or loses the foreground.
      return SystemColour(GetForegroundWindow() == viewer ? COLOR_GRADIENTACTIVECAPTION
                                                          : COLOR_GRADIENTINACTIVECAPTION);
    case kClassic:
      break;
  }
  return SystemColour(COLOR_BTNFACE);
}

std::uint32_t WindowsPhotoViewerButton::GetOverlayColor() {
  // The viewer keeps the colour as a pixel of a picture inside its own library. No such library
  // exists here (nor do shared libraries carry resources), so the fallback is drawn, as on any
  // machine without the viewer.
  return kFallbackOverlay;
}

WindowsPhotoViewerButton::WindowsPhotoViewerButton(HWND viewer, HWND bar, HandOverBundle hand_over,
                                                   ProgramContent& content)
    : viewer_(viewer), hand_over_(std::move(hand_over)) {
  // The picture loads before the window exists, so a missing picture raises with no window to tear
  // down.
  LoadButtons(content);
  RegisterClassW(kClassName, CS_DBLCLKS);  // fails harmlessly once registered
  // Placed at 14, 13 on the bar and hidden, since WS_VISIBLE is not set, until placement succeeds.
  window_ =
      CreateWindowExW(0, kClassName, L"", WS_CHILD | WS_CLIPSIBLINGS | WS_TABSTOP, 14, 13, kSize,
                      kSize, bar, [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
                        return ProcessWindowMessage(window, message, wParam, lParam);
                      });
  if (window_ == nullptr)
    Raise(WindowsError::FromLastError(L"Couldn't Create Window"));
  // One try at once, then one every 100 ms. If this first try succeeds, the timer's first tick
  // finds the buttons already moved, so it only shows the button and kills the timer.
  OnTimer(kPlacementTimer);
  SetTimer(window_, kPlacementTimer, kPlacementMilliseconds);
  // Only from here on does the final message delete the object.
  created_ = true;
}

WindowsPhotoViewerButton::~WindowsPhotoViewerButton() {
  try {
    // The bar may already be gone when the viewer closes; MoveButtons then does nothing.
    MoveButtons(GetNavigationBar(viewer_), -20, -6);
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Exception caught on final message: " << error;
  }
}

void WindowsPhotoViewerButton::LoadButtons(ProgramContent& program_content) {
  std::ostringstream content;
  if (!program_content.LoadContent(PageContent::kPhotoViewerPicture, content))
    Raise(Exception(L"windowsphotoviewer.png missing."));
  std::istringstream stream(content.str());
  // The content's bytes are decoded as an image and turned into an ARGB bitmap that holds the
  // button's cells.
  const std::unique_ptr<Image> image = LoadImageW(stream);
  picture_ = std::make_unique<Gdiplus::ArgbBitmap>(Gdiplus::ArgbBitmap::FromImage(*image));
}

LRESULT WindowsPhotoViewerButton::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam,
                                                       LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      OnTimer(wParam);
      return 0;
    case WM_PAINT:
      OnPaint();
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove();
      return 0;
    case WM_MOUSELEAVE:
      hovered_ = false;
      pressed_ = false;
      Redraw();
      return 0;
    case WM_LBUTTONDOWN:
      pressed_ = true;
      Redraw();
      return 0;
    case WM_LBUTTONUP:
      OnLButtonUp();
      return 0;
    case WM_LBUTTONDBLCLK:
      double_clicked_ = true;
      return 0;
    case WM_KEYDOWN:
      OnKeyDown(wParam);
      return 0;
    case WM_KEYUP:
      OnKeyUp(wParam);
      return 0;
    case WM_CLIPBOARDUPDATE:
      OnClipboardUpdate();
      return 0;
    case kRedrawMessage:
      Redraw();
      return 0;
    case WM_NCDESTROY: {
      // Default handling runs first, then the object is deleted; after that only the local result
      // is used.
      const LRESULT result = DefWindowProcW(window, message, wParam, lParam);
      OnFinalMessage();
      return result;
    }
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void WindowsPhotoViewerButton::OnFinalMessage() {
  if (created_)
    delete this;
}

void WindowsPhotoViewerButton::Redraw() {
  RedrawWindow(window_, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

void WindowsPhotoViewerButton::OnTimer(UINT_PTR id) {
  // The copy timer ends a wait the viewer never answered; any other id is the placement timer.
  if (id == kCopyTimer) {
    QB_LOG(2) << L"The photo viewer did not copy within " << kCopyMilliseconds << L" ms.";
    EndCopy();
    return;
  }
  try {
    MoveButtons(GetNavigationBar(viewer_), 20, 6);
    ShowWindow(window_, SW_SHOW);
    // Reached only when MoveButtons did not raise, so the timer keeps retrying until the buttons
    // could be placed.
    KillTimer(window_, id);
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Exception caught while drawing button: " << error;
  }
}

void WindowsPhotoViewerButton::OnPaint() {
  PAINTSTRUCT paint;
  BeginPaint(window_, &paint);
  try {
    // Pressed wins over hovered. The cell is 3, 2 or 1, drawn from cell × 25, which gives 75, 50
    // or 25.
    const int cell = pressed_ ? 3 : hovered_ ? 2 : 1;
    Gdiplus::ArgbBitmap bitmap(kSize, kSize);
    // The background replaces every pixel; the overlay and then the picture are blended on top of
    // it.
    bitmap.Fill(GetBackgroundColor(GetDisplayStyle(), viewer_),
                Gdiplus::CompositingMode::SourceCopy);
    bitmap.Fill(GetOverlayColor(), Gdiplus::CompositingMode::SourceOver);
    bitmap.Draw(*picture_, cell * kSize, 0, Gdiplus::CompositingMode::SourceOver);
    const std::vector<std::uint32_t> pixels = bitmap.ToDevicePixels(0);
    SetDIBitsToDevice(paint.hdc, 0, 0, kSize, kSize, pixels.data());
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Exception caught while drawing button: " << error;
  }
  // Reached even after a drawing error, so BeginPaint is always matched.
  EndPaint(window_, &paint);
}

void WindowsPhotoViewerButton::OnMouseMove() {
  if (hovered_)
    return;
  // Requested once per hover, so that WM_MOUSELEAVE arrives and clears hovered_ and pressed_.
  TRACKMOUSEEVENT track;
  track.dwFlags = TME_LEAVE;
  track.hwndTrack = window_;
  TrackMouseEvent(&track);
  hovered_ = true;
  Redraw();
}

void WindowsPhotoViewerButton::OnLButtonUp() {
  // With CS_DBLCLKS the second press arrives as WM_LBUTTONDBLCLK rather than WM_LBUTTONDOWN, so a
  // double click shares once, on its first release.
  if (double_clicked_) {  // the release that ends a double click shares nothing
    double_clicked_ = false;
    return;
  }
  Share();
}

void WindowsPhotoViewerButton::OnKeyDown(WPARAM key) {
  if (key != VK_SPACE)
    return;
  // Space shows the button pressed; releasing it shares.
  pressed_ = true;
  Redraw();
}

void WindowsPhotoViewerButton::OnKeyUp(WPARAM key) {
  if (key == VK_SPACE)
    Share();
}

void WindowsPhotoViewerButton::Share() {
  // The button is drawn released before the viewer is brought to the front and the keys are sent.
  pressed_ = false;
  Redraw();
  try {
    SendCopyCommand();
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Exception caught while sending copy command: " << error;
  }
}

void WindowsPhotoViewerButton::SendCopyCommand() {
  // Listening starts and copying_ is set before any key goes out, so the viewer's clipboard change
  // cannot arrive unseen; the 5000 ms timer ends the wait if no change ever comes.
  Win32::AddClipboardFormatListener(window_);
  copying_ = true;
  SetTimer(window_, kCopyTimer, kCopyMilliseconds);
  try {
    INPUT keys[4];
    const UINT virtual_keys[] = {VK_CONTROL, 0x43, 0x43, VK_CONTROL};
    for (int i = 0; i < 4; ++i) {
      keys[i].type = INPUT_KEYBOARD;
      keys[i].ki.wVk = static_cast<std::uint16_t>(virtual_keys[i]);
      keys[i].ki.wScan =
          static_cast<std::uint16_t>(MapVirtualKeyW(virtual_keys[i], MAPVK_VK_TO_VSC));
      // The first two events press Ctrl and then C; the last two release C and then Ctrl.
      keys[i].ki.dwFlags = i < 2 ? 0 : KEYEVENTF_KEYUP;
    }
    // Saved before the viewer copies, so what the user had on the clipboard can be put back
    // afterwards.
    SaveClipboard();
    // The root owner is the viewer's top-level window, the one that has to receive the keys.
    HWND top = GetAncestor(window_, GA_ROOTOWNER);
    ShowWindow(top, SW_SHOW);
    SetForegroundWindow(top);
    SetFocus(top);
    // Ctrl+C goes to whatever window is in front: to another program's, it could copy and so
    // share that program's files.
    if (GetForegroundWindow() != top)
      Raise(Exception(L"Couldn't bring the photo viewer to the front"));
    if (SendInput(4, keys, sizeof(INPUT)) < 4)
      Raise(Exception(L"Wrong abount of keys sent"));
  } catch (...) {
    // No copy is coming: a later change of the clipboard is not the viewer's.
    EndCopy();
    // Rethrown to Share, which logs it. EndCopy has already dropped the saved clipboard, so
    // nothing is restored.
    throw;
  }
}

void WindowsPhotoViewerButton::SaveClipboard() {
  // An empty clipboard saves nothing, and saved_clipboard_ stays empty because every end of a wait
  // clears it.
  if (CountClipboardFormats() == 0)
    return;
  Win32::Clipboard clipboard(nullptr);
  std::map<UINT, ClipboardData> saved;
  // Formats come in the clipboard's own order. Handle-based formats and empty data are skipped,
  // and each format is kept once.
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
    if (!Restorable(format))
      continue;
    const ClipboardData* data = GetClipboardData(format);
    if (data != nullptr && !data->empty())
      saved.emplace(format, *data);
  }
  // Filled locally and moved in only at the end, so a failure part way through stores no partial
  // save.
  saved_clipboard_ = std::move(saved);
}

void WindowsPhotoViewerButton::OnClipboardUpdate() {
  if (!copying_)
    return;  // posted before the wait ended
  // Listening and the timer stop first, so the clipboard change that RestoreClipboard makes below
  // is not taken for the viewer's.
  Win32::RemoveClipboardFormatListener(window_);
  KillTimer(window_, kCopyTimer);
  copying_ = false;
  try {
    std::vector<std::wstring> files;
    {
      Win32::Clipboard clipboard(nullptr);
      const ClipboardData* data = GetClipboardData(CF_HDROP);
      // The CF_HDROP bytes are rebuilt into a drop handle, which DropDeleter frees at the end of
      // the block; with no file list the count is zero.
      const std::unique_ptr<GlobalMemory, DropDeleter> drop(
          data != nullptr ? DropFilesFromBytes(std::string_view(
                                reinterpret_cast<const char*>(data->data()), data->size()))
                          : nullptr);
      // DragQueryFileW with index 0xFFFFFFFF returns the number of files.
      const UINT count = drop ? DragQueryFileW(drop.get(), 0xFFFFFFFF, nullptr, 0) : 0;
      for (UINT i = 0; i < count; ++i)
        files.push_back(Win32::DragQueryFileW(drop.get(), i));
    }
    // The clipboard is closed first: the send window takes its time with the photos.
    if (!files.empty() && hand_over_)
      hand_over_(CreateBundleForPhotos(files, kPlugin));
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Exception caught on clipboard update: " << error;
  }
  // Runs whether or not the hand-over succeeded.
  RestoreClipboard();
}

void WindowsPhotoViewerButton::RestoreClipboard() {
  try {
    Win32::Clipboard clipboard(nullptr);
    // Emptied first, so when nothing was saved the clipboard ends up empty and the viewer's file
    // list does not stay on it.
    clipboard.Empty();
    for (const auto& [format, bytes] : saved_clipboard_) {
      if (!SetClipboardData(format, bytes)) {
        QB_LOG(2) << L"Unable to restore clipboard item: " << format << L", beacuse: "
                  << GetErrorMessage(static_cast<std::int32_t>(GetLastError()));
      }
    }
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Exception caught while restoring clipboard: " << error;
  }
  // Cleared even after a failure, so the next share starts with no stale save.
  saved_clipboard_.clear();
}

void WindowsPhotoViewerButton::EndCopy() {
  // Removes the listener only while a wait is on, so it is never removed twice. Dropping the saved
  // clipboard means that a failed or timed-out copy restores nothing.
  if (copying_)
    Win32::RemoveClipboardFormatListener(window_);
  KillTimer(window_, kCopyTimer);
  copying_ = false;
  saved_clipboard_.clear();
}

}  // namespace Quillbeacon
