#include "Quillbeacon/UserExperience.h"

#include <string_view>

#include "LibCommon/DebugLog.h"
#include "LibInternet/Internet.h"
#include "LibPlugin/Config.h"
#include "LibPlugin/PluginCommon.h"
#include "LibThread/UiThread.h"
#include "Platform/Shell/NotifyArea.h"
#include "Quillbeacon/AppWindowScanner.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/PageInterface/Resources.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserExperience/WindowsPhotoViewerButton.h"

namespace Quillbeacon {

namespace {

constexpr Platform::UINT kBalloonMilliseconds = 10000;

// The last element of a photo's path or URL: what a balloon names.
std::wstring LastComponent(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"/\\");
  return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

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

void UserExperience::CreateTrayIcon(Dispatch& dispatch) {
  tray_ = std::make_unique<TaskbarIcon>(dispatch, *this);
  tray_->SetStatusTextSource(status_text_);
  if (authorised_)
    tray_->SetSignedIn();
  else if (authorising_)
    tray_->SetSigningIn();
  if (offline_)
    tray_->SetOffline();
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
  if (tray_)
    tray_->SetSigningIn();
}

void UserExperience::OnAuthorized() {
  authorised_ = true;
  QB_LOG(3) << L"Signed in.";
  if (tray_)
    tray_->SetSignedIn();
}

void UserExperience::OnLogout() {
  authorising_ = false;
  authorised_ = false;
  QB_LOG(3) << L"Signed out.";
  if (tray_)
    tray_->SetSignedOut();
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
  if (tray_)
    tray_->SetOffline();
}

void UserExperience::OnInternetConnected() {
  offline_ = false;
  QB_LOG(3) << L"Online.";
  if (tray_)
    tray_->SetOnline();
}

void UserExperience::OnUploadProgress(const std::wstring& bundle_guid, int pending_photos) {
  QB_LOG(3) << L"Sending bundle " << bundle_guid << L", photos left: " << pending_photos;
  if (tray_)
    tray_->SetUploading();
}

void UserExperience::OnBackingUp() {
  QB_LOG(3) << L"Backing up full-size photos.";
  if (tray_)
    tray_->SetBackingUp();
}

void UserExperience::OnUploadsIdle() {
  QB_LOG(3) << L"Uploads idle.";
  if (tray_)
    tray_->SetIdle();
}

void UserExperience::OnUploadFinished() {
  QB_LOG(3) << L"Every bundle sent.";
}

void UserExperience::OnProgressError(const std::wstring& bundle_guid) {
  QB_LOG(3) << L"A task of bundle " << bundle_guid << L" failed.";
}

void UserExperience::ShowBalloon(const std::wstring& bundle_guid, const std::wstring& text) {
  // The text repeats the user's own message: it is for the user, not the log.
  QB_LOG(3) << L"Balloon for bundle " << bundle_guid;
  if (tray_) {
    tray_->ShowBalloon(text, L"Quillbeacon", kBalloonMilliseconds, Platform::NIIF_USER,
                       [this] { ShowHistory(); });
  }
}

void UserExperience::ShowPhotoTooBig(const std::wstring& url, std::uint64_t size) {
  QB_LOG(3) << L"Photo too big: '" << UrlForLog(url) << L"', size=" << size;
  if (tray_) {
    tray_->ShowBalloon(LastComponent(url),
                       L"The following file was not shared due to our 20MB limitation",
                       kBalloonMilliseconds, Platform::NIIF_WARNING, nullptr);
  }
}

void UserExperience::HandleError(const std::wstring& photo_id, const std::wstring& url,
                                 std::uint64_t size) {
  QB_LOG(3) << L"Photo refused for its size, id:" << photo_id << L", url:'" << UrlForLog(url)
            << L"', size=" << size;
}

void UserExperience::SetStatusTextFunction(std::function<std::wstring()> function) {
  status_text_ = std::move(function);
  if (tray_)
    tray_->SetStatusTextSource(status_text_);
}

std::wstring UserExperience::LoadStatusString(std::uint32_t id) {
  return Resources::LoadStringW(id);
}

std::wstring UserExperience::StatusText() const {
  return status_text_ ? status_text_() : std::wstring();
}

void UserExperience::OnTrayClick() {
  if (authorised_)
    QB_LOG(3) << L"The send window is wanted.";
  else if (offline_)
    QB_LOG(3) << L"The error window is wanted.";
  else if (!authorising_)
    ShowLogin();
}

void UserExperience::CheckInternetNow() {
  Application* application = Application::Get();
  if (application != nullptr && application->service() != nullptr)
    application->CheckInternetNow();
}

void UserExperience::ShowSendWindow() {
  QB_LOG(3) << L"The send window is wanted.";
}

void UserExperience::ShowHistory() {
  QB_LOG(3) << L"The send window's history is wanted.";
}

void UserExperience::ShowSentPhotos() {
  QB_LOG(3) << L"The page of sent photos is wanted.";
}

void UserExperience::ShowAbout() {
  QB_LOG(3) << L"The about window is wanted.";
}

void UserExperience::ShowSettings() {
  QB_LOG(3) << L"The send window's settings are wanted.";
}

void UserExperience::ShowSupport() {
  QB_LOG(3) << L"The support window is wanted.";
}

void UserExperience::Exit() {
  Application* application = Application::Get();
  if (application != nullptr && application->service() != nullptr)
    application->service()->Stop();
  Platform::PostQuitMessage(0);
}

}  // namespace Quillbeacon
