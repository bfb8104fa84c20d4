#pragma once
// A photo viewer as the share button meets it, in the window tree: a shown top-level window of
// class "Photo_Lightweight_Viewer" holding a navigation pane, its navigation bar and on the bar
// the viewer's own two buttons. Ctrl+C sent to it copies the files it shows to the clipboard
// (CF_HDROP, wide names), as the viewer does. Its windows live on the thread that makes it.

#include <string>
#include <vector>

#include "Platform/Windowing/Clipboard.h"
#include "Platform/Windowing/WindowTree.h"

namespace Quillbeacon::Testing {

// The parts of its navigation bar a viewer may lack.
struct ViewerParts {
  bool pane = true;
  bool bar = true;
};

class ModelPhotoViewer {
 public:
  // Where the viewer lays out its own buttons in the bar (x; both at y 8) once laid out; until
  // then they stand at x 0.
  static constexpr int kFirstButtonX = 27;
  static constexpr int kSecondButtonX = 60;

  // A viewer at (x, y) of 800 × 600 showing the files; laid out at once unless told not to.
  ModelPhotoViewer(std::vector<std::wstring> shown, int x = 100, int y = 100, bool laid_out = true,
                   ViewerParts parts = {});
  ~ModelPhotoViewer();
  ModelPhotoViewer(const ModelPhotoViewer&) = delete;
  ModelPhotoViewer& operator=(const ModelPhotoViewer&) = delete;

  Platform::HWND window() const { return window_; }
  Platform::HWND bar() const { return bar_; }
  // The share button on the bar, or null.
  Platform::HWND button() const;
  // A child's place in the bar's client coordinates.
  Platform::POINT PlaceInBar(Platform::HWND child) const;
  Platform::POINT FirstButtonPlace() const { return PlaceInBar(buttons_[0]); }
  Platform::POINT SecondButtonPlace() const { return PlaceInBar(buttons_[1]); }

  // Puts its two buttons where the viewer lays them out.
  void LayOut();
  void Close();
  // What Ctrl+C copies: these files; with none, a picture without file names.
  void Show(std::vector<std::wstring> shown) { shown_ = std::move(shown); }
  // A viewer that does not answer Ctrl+C (it is busy, say).
  void IgnoreCopy() { answers_copy_ = false; }

  // The keys it got: the message, the key and its lParam.
  struct Key {
    Platform::UINT message;
    Platform::WPARAM key;
    Platform::LPARAM lParam;
    friend bool operator==(const Key&, const Key&) = default;
  };
  const std::vector<Key>& keys() const { return keys_; }
  int copies() const { return copies_; }

 private:
  Platform::LRESULT OnMessage(Platform::HWND window, Platform::UINT message,
                              Platform::WPARAM wParam, Platform::LPARAM lParam);
  void Copy();

  std::vector<std::wstring> shown_;
  Platform::HWND window_ = nullptr;
  Platform::HWND bar_ = nullptr;
  std::vector<Platform::HWND> buttons_;
  bool control_down_ = false;
  bool answers_copy_ = true;
  std::vector<Key> keys_;
  int copies_ = 0;
};

// The DROPFILES block of CF_HDROP with wide names, written out as Windows lays it out.
Platform::ClipboardData DropFilesBlock(const std::vector<std::wstring>& files);

// Opens the clipboard for no window, empties it, puts the formats and closes it, as another
// program would.
void PutOnClipboard(const std::vector<std::pair<Platform::UINT, Platform::ClipboardData>>& data);
// Every format on the clipboard with its bytes, in ascending order of format.
std::vector<std::pair<Platform::UINT, Platform::ClipboardData>> ClipboardContents();

}  // namespace Quillbeacon::Testing
