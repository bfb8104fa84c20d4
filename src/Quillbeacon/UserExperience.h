#pragma once
// The user interface controller: the observer of the service, the connection monitor and the
// uploader, through which they reach the screen. The notification-area icon, once made, shows
// the sign-in, connection and upload states and the balloons; until the page windows exist, the
// other entry points and the icon's commands only log what they were told. The sign-in state it
// follows is kept so that the log, the icon and later windows agree. Called on the UI thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "LibCommon/JSON.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/PageInterface/Resources.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserExperience/TaskbarIcon.h"

namespace Quillbeacon {

class AppWindowScanner;
class Dispatch;

class UserExperience : public SignInObserver,
                       public ConnectionObserver,
                       public UploadObserver,
                       public TaskbarIcon::Commands {
 public:
  UserExperience() = default;
  // Takes the share buttons out of the photo viewers it watches, then the icon out of the
  // notification area.
  ~UserExperience() override;
  UserExperience(const UserExperience&) = delete;
  UserExperience& operator=(const UserExperience&) = delete;

  // Signs in with the stored credentials when there are some; otherwise the sign-in window
  // would open.
  virtual void Start(Service& service);

  // Puts the program's icon in the notification area, showing the state known so far; the icon
  // goes with this object.
  void CreateTrayIcon(Dispatch& dispatch);

  // From the service.
  void OnAuthorizing() override;
  void OnAuthorized() override;
  void OnLogout() override;
  void ConnectFailed(int status) override;
  void ShowVerify() override;
  void NewUserFailed(int status, const std::wstring& text) override;
  void ShowLogin() override;
  // The status window with the bundles being sent. Callable from any thread: elsewhere than on
  // the UI thread it moves itself there.
  void ShowStatus() override;

  // From the connection monitor.
  void OnInternetDisconnected() override;
  void OnInternetConnected() override;

  // From the uploader.
  void OnUploadProgress(const std::wstring& bundle_guid, int pending_photos) override;
  void OnBackingUp() override;
  void OnUploadsIdle() override;
  void OnUploadFinished() override;
  void OnProgressError(const std::wstring& bundle_guid) override;
  void ShowBalloon(const std::wstring& bundle_guid, const std::wstring& text) override;
  void ShowPhotoTooBig(const std::wstring& url, std::uint64_t size) override;
  void SetStatusTextFunction(std::function<std::wstring()> function) override;
  // From the program's resource module.
  std::wstring LoadStatusString(std::uint32_t id) override;
  // From the image cache: the photo was refused for its size (bytes); the send window reports
  // it as too big.
  virtual void HandleError(const std::wstring& photo_id, const std::wstring& url,
                           std::uint64_t size);
  // Puts a share button into every photo viewer the watch lists, now and as they open; the
  // watch must outlive this object. The buttons' picture comes from `content`.
  void WatchPhotoViewers(AppWindowScanner& scanner, ProgramContent& content = Resources::Content());
  // A bundle from a photo viewer's share button, handed over directly on the UI thread. Until
  // the send window exists it is only logged.
  virtual void ShareFromPhotoViewer(const json::Object& bundle);
  // The tooltip's text: the function's answer, or "" without one.
  std::wstring StatusText() const;

  // The icon's commands.
  void OnTrayClick() override;
  void CheckInternetNow() override;
  void ShowSendWindow() override;
  void ShowHistory() override;
  void ShowSentPhotos() override;
  void ShowAbout() override;
  void ShowSettings() override;
  void ShowSupport() override;
  // Stops the service (signing out) and ends the message loop.
  void Exit() override;

  // Any thread: whether no send window is open (maintenance runs the updater only then). None
  // exists yet.
  bool IsSendWindowClosed() const { return true; }

  bool authorising() const { return authorising_; }
  bool authorised() const { return authorised_; }
  bool offline() const { return offline_; }

 private:
  bool authorising_ = false;
  bool authorised_ = false;
  bool offline_ = false;
  std::function<std::wstring()> status_text_;
  AppWindowScanner* viewer_watch_ = nullptr;
  std::unique_ptr<TaskbarIcon> tray_;
};

}  // namespace Quillbeacon
