#pragma once
// The user interface controller: the entry points through which the service, the connection
// monitor and (later) the uploader reach the screen. Until the page windows exist, each entry
// point only logs what it was told; the sign-in state it follows is kept so that the log and
// later windows agree. Called on the UI thread.

#include <cstdint>
#include <functional>
#include <string>

#include "LibCommon/JSON.h"

namespace Quillbeacon {

class AppWindowScanner;
class Service;

class UserExperience {
 public:
  UserExperience() = default;
  // Takes the share buttons out of the photo viewers it watches.
  virtual ~UserExperience();
  UserExperience(const UserExperience&) = delete;
  UserExperience& operator=(const UserExperience&) = delete;

  // Signs in with the stored credentials when there are some; otherwise the sign-in window
  // would open.
  virtual void Start(Service& service);

  virtual void OnAuthorizing();
  virtual void OnAuthorized();
  virtual void OnLogout();
  virtual void ConnectFailed(int status);
  virtual void ShowVerify();
  // `text` is the service's answer to the sign-up, which the page reads as JSON.
  virtual void NewUserFailed(int status, const std::wstring& text);
  virtual void ShowLogin();
  // The status window with the bundles being sent. Callable from any thread: elsewhere than on
  // the UI thread it moves itself there.
  virtual void ShowStatus();
  virtual void OnInternetDisconnected();
  virtual void OnInternetConnected();

  // From the uploader.
  virtual void OnUploadProgress(const std::wstring& bundle_guid, int pending_photos);
  virtual void OnBackingUp();
  virtual void OnUploadsIdle();
  virtual void OnUploadFinished();
  virtual void OnProgressError(const std::wstring& bundle_guid);
  virtual void ShowBalloon(const std::wstring& bundle_guid, const std::wstring& text);
  virtual void ShowPhotoTooBig(const std::wstring& url, std::uint64_t size);
  // From the image cache: the photo was refused for its size (bytes); the send window reports
  // it as too big.
  virtual void HandleError(const std::wstring& photo_id, const std::wstring& url,
                           std::uint64_t size);
  // Puts a share button into every photo viewer the watch lists, now and as they open; the
  // watch must outlive this object.
  void WatchPhotoViewers(AppWindowScanner& scanner);
  // A bundle from a photo viewer's share button, handed over directly on the UI thread. Until
  // the send window exists it is only logged.
  virtual void ShareFromPhotoViewer(const json::Object& bundle);

  // What the notification icon's tooltip asks for its text; empty: none.
  virtual void SetStatusTextFunction(std::function<std::wstring()> function);
  // The tooltip's text: the function's answer, or "" without one.
  std::wstring StatusText() const;

  bool authorising() const { return authorising_; }
  bool authorised() const { return authorised_; }
  bool offline() const { return offline_; }

 private:
  bool authorising_ = false;
  bool authorised_ = false;
  bool offline_ = false;
  std::function<std::wstring()> status_text_;
  AppWindowScanner* viewer_watch_ = nullptr;
};

}  // namespace Quillbeacon
