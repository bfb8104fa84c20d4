#include "Quillbeacon/UserExperience.h"

#include "LibCommon/DebugLog.h"
#include "LibInternet/Internet.h"
#include "LibPlugin/Config.h"
#include "LibPlugin/PluginCommon.h"
#include "LibThread/UiThread.h"
#include "Quillbeacon/AppWindowScanner.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserExperience/Resources.h"
#include "Quillbeacon/UserExperience/WindowsPhotoViewerButton.h"

namespace Quillbeacon {

UserExperience::~UserExperience() {
  if (viewer_watch_ == nullptr)
    return;
  for (AppWindowList* list : viewer_watch_->lists()) {
    list->on_open = nullptr;
    for (Platform::HWND viewer : list->windows())
      DestroyWindowsPhotoViewerButton(viewer);
  }
}

void UserExperience::WatchPhotoViewers(AppWindowScanner& scanner, ProgramContent& content) {
  viewer_watch_ = &scanner;
  for (AppWindowList* list : scanner.lists()) {
    list->on_open = [this, &content](Platform::HWND viewer) {
      CreateWindowsPhotoViewerButton(
          viewer, [this](const json::Object& bundle) { ShareFromPhotoViewer(bundle); }, content);
    };
    list->on_close = nullptr;  // the button goes with its viewer
    for (Platform::HWND viewer : list->windows())
      list->on_open(viewer);
  }
}

void UserExperience::ShareFromPhotoViewer(const json::Object& bundle) {
  QB_LOG(3) << L"The send window is wanted for " << bundle[kKeyNames[kPhotosKey]].AsArray().Size()
            << L" photos from a photo viewer.";
}

void UserExperience::Start(Service& service) {
  std::wstring email;
  std::wstring token;
  if (Config::LoadCredentials(email, token)) {
    service.Authorize(email, token);
    return;
  }
  QB_LOG(3) << L"No stored credentials: the user signs in on the sign-in page.";
}

void UserExperience::OnAuthorizing() {
  authorising_ = true;
  QB_LOG(3) << L"Signing in.";
}

void UserExperience::OnAuthorized() {
  authorised_ = true;
  QB_LOG(3) << L"Signed in.";
}

void UserExperience::OnLogout() {
  authorising_ = false;
  authorised_ = false;
  QB_LOG(3) << L"Signed out.";
}

void UserExperience::ConnectFailed(int status) {
  QB_LOG(3) << L"Sign-in failed: HTTP " << status;
}

void UserExperience::ShowVerify() {
  QB_LOG(3) << L"Waiting for the new user to confirm the e-mail address.";
}

void UserExperience::NewUserFailed(int status, const std::wstring&) {
  // The answer text is the service's, about the page's input: it is for the page, not the log.
  QB_LOG(3) << L"Sign-up failed: HTTP " << status;
}

void UserExperience::ShowLogin() {
  QB_LOG(3) << L"The sign-in page is wanted.";
}

void UserExperience::ShowStatus() {
  if (!IsUiThread()) {
    Application::PostToUiThread([](Application& application) {
      if (application.user_experience() != nullptr)
        application.user_experience()->ShowStatus();
    });
    return;
  }
  QB_LOG(3) << L"The status window is wanted.";
}

void UserExperience::OnInternetDisconnected() {
  offline_ = true;
  QB_LOG(3) << L"Offline.";
}

void UserExperience::OnInternetConnected() {
  offline_ = false;
  QB_LOG(3) << L"Online.";
}

void UserExperience::OnUploadProgress(const std::wstring& bundle_guid, int pending_photos) {
  QB_LOG(3) << L"Sending bundle " << bundle_guid << L", photos left: " << pending_photos;
}

void UserExperience::OnBackingUp() {
  QB_LOG(3) << L"Backing up full-size photos.";
}

void UserExperience::OnUploadsIdle() {
  QB_LOG(3) << L"Uploads idle.";
}

void UserExperience::OnUploadFinished() {
  QB_LOG(3) << L"Every bundle sent.";
}

void UserExperience::OnProgressError(const std::wstring& bundle_guid) {
  QB_LOG(3) << L"A task of bundle " << bundle_guid << L" failed.";
}

void UserExperience::ShowBalloon(const std::wstring& bundle_guid, const std::wstring&) {
  // The text repeats the user's own message: it is for the user, not the log.
  QB_LOG(3) << L"Balloon for bundle " << bundle_guid;
}

void UserExperience::ShowPhotoTooBig(const std::wstring& url, std::uint64_t size) {
  QB_LOG(3) << L"Photo too big: '" << UrlForLog(url) << L"', size=" << size;
}

void UserExperience::HandleError(const std::wstring& photo_id, const std::wstring& url,
                                 std::uint64_t size) {
  QB_LOG(3) << L"Photo refused for its size, id:" << photo_id << L", url:'" << UrlForLog(url)
            << L"', size=" << size;
}

void UserExperience::SetStatusTextFunction(std::function<std::wstring()> function) {
  status_text_ = std::move(function);
}

std::wstring UserExperience::LoadStatusString(std::uint32_t id) {
  return Resources::LoadStringW(id);
}

std::wstring UserExperience::StatusText() const {
  return status_text_ ? status_text_() : std::wstring();
}

}  // namespace Quillbeacon
