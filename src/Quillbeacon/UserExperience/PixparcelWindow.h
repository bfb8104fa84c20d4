#pragma once
// The send window: the bundle page, where the user collects photos into a bundle, addresses it
// and sends it. Photos arrive dropped on the window, from the companion programs through the
// controller, and groups of people from the mail add-in. Everything that needs the page waits
// until the page has loaded and is then replayed in a fixed order: the page's scripts, all
// waiting bundles merged into one, the waiting groups.
//
// The bundle and group queues belong to the process, not to a window: data that arrives while
// no send window exists waits there for the next one. They, like the window, are touched on the
// UI thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "LibWin32/DropTarget.h"
#include "Quillbeacon/UserExperience/BasicCefWindow.h"
#include "Quillbeacon/UserExperience/ConnectionWatch.h"

namespace Quillbeacon {

class UserSession;

// The page's modes; each adds its query to the page's address.
enum SendWindowMode : std::uint32_t {
  kSendBundle = 0,    // the bundle as it is
  kSendEmpty = 1,     // "?mode=empty"
  kSendAppTour = 2,   // "?mode=apptour"
  kSendSettings = 3,  // "?mode=settings"
  kSendHistory = 4,   // "?mode=history"
  kSendPlugins = 5,   // "?mode=plugins"
};

// What the send window asks of the program beyond what every page window asks. The controller
// gives its own; tests give a recording one.
class SendWindowContext {
 public:
  virtual ~SendWindowContext() = default;
  // The signed-in user's session; null while nobody is signed in.
  virtual std::shared_ptr<UserSession> Session() = 0;
  // The connection monitor; null when there is none.
  virtual ConnectionWatch* Monitor() = 0;
  // Opens the status window and reloads its list.
  virtual void ShowStatus() = 0;
};

class PixparcelWindow : public BasicCefWindow {
 public:
  // Open it with BasicCefWindow::Open<PixparcelWindow>(parent, context, send_context, mode):
  // a window of the window layer then appears with its top-left corner at the mouse pointer,
  // and the signed-in user's service answers start being fetched for the page.
  PixparcelWindow(PageWindowContext& context, SendWindowContext& send_context, SendWindowMode mode);
  ~PixparcelWindow() override;

  std::wstring Page() const override;
  Platform::DWORD Style() const override;
  SendWindowMode mode() const { return mode_; }
  bool page_loaded() const { return page_loaded_; }

  // Runs the script in the page once it has loaded; until then it waits, in call order.
  void RunScript(const std::wstring& script);

  // A bundle text (the companion channel's bundle format). Before the page has loaded it is
  // checked to be JSON and queued; then it is parsed, checked (shortcuts resolved, unsupported
  // photos reported to the page), its photos handed to the signed-in user's image cache (with
  // nobody signed in the page still shows them), the window raised and the bundle given to the
  // page. A text that is not a JSON object raises json::ParseException.
  void AddToBundle(const std::wstring& text);
  // A group text, handed to the page as it came (escaped, not parsed); queued before the page
  // has loaded.
  void AddGroup(const std::wstring& text);
  // Tells the page of a photo it will not get: `type` is "invalid", "unsupported" or "too_big".
  // Dropped before the page has loaded.
  void HandleError(const std::wstring& photo_id, const std::wstring& path_or_url,
                   const std::wstring& type);

  // The page calls.
  void Init();
  void ShowHistory();
  void ShowGeneralSettings();
  void ShowPluginSettings();
  void ShowTips();

  // The process's queues; they need no window. Together they hold at most kMaxQueuedTexts
  // texts of kMaxQueuedCharacters characters in all: a text beyond that raises Exception (and
  // is logged), and the queues stay as they were.
  static constexpr std::size_t kMaxQueuedTexts = 256;
  static constexpr std::size_t kMaxQueuedCharacters = std::size_t{8} << 20;
  static void QueueBundle(const std::wstring& text);
  static void QueueGroup(const std::wstring& text);
  static void ClearQueuedBundles();
  static void ClearQueuedGroups();
  static const std::vector<std::wstring>& queued_bundles();
  static const std::vector<std::wstring>& queued_groups();

  // The native "monitorInternet": watches for the connection to come back, once.
  virtual void MonitorInternet();
  // The connection is back: the watch ends and the page hears "handleReconnected()".
  virtual void HandleReconnected();

  // The drop target's callbacks over the files of the drag in progress: whether one of them
  // has a supported extension, and whether a bundle of all of them was added.
  bool OnDragEnter();
  bool OnDragDrop();

  Platform::BrowserRetVal HandleAfterCreated(const BrowserPtr& browser) override;
  Platform::BrowserRetVal HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                        int http_status) override;
  Platform::BrowserRetVal HandleBeforeWindowClose(const BrowserPtr& browser) override;
  // Files dropped on the page reach the drop target as a drag from a file manager would: the
  // enter test, then the drop when it was accepted. Before the page has loaded they are
  // ignored.
  Platform::BrowserRetVal HandleFileDrop(const BrowserPtr& browser,
                                         const std::vector<std::wstring>& files) override;

 private:
  void MergeQueuedBundles();
  void ReplayQueuedGroups();
  // The window in front, as a user expects when photos or a group arrive.
  void BringToFront();

  SendWindowContext& send_context_;
  SendWindowMode mode_;
  DropTarget drop_target_;
  bool page_loaded_ = false;
  std::vector<std::wstring> pending_scripts_;
  std::mutex lock_;      // guards observer_id_
  int observer_id_ = 0;  // the connection monitor's observer; 0 while none
};

}  // namespace Quillbeacon
