/*
 * Sends upload progress, notices and the status-text source to the tray icon, the status window
 * and the send window, which are touched only on the UI thread. Each notice method copies its
 * arguments into a lambda and hands it to OnUiThread. OnUiThread runs the lambda at once when
 * already on the UI thread, and otherwise posts it through the application. A posted lambda runs
 * only if the application still has a user experience. Inside each lambda, every window or tray
 * call is skipped while its slot is empty, so a notice for a closed window is only logged.
 */
#include "Quillbeacon/UserExperience.h"

#include "LibThread/UiThread.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Quillbeacon/UserExperience/PhotoList.h"
#include "Quillbeacon/UserExperienceParts.h"

namespace Quillbeacon {

namespace {

// How long each balloon below stays up: 10000 ms, ten seconds.
constexpr Platform::UINT kBalloonMilliseconds = 10000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Progress and notices

void UserExperience::OnUiThread(std::function<void(UserExperience&)> function) {
  // On the UI thread the function runs before this call returns, so a caller there sees its
  // effects at once.
  if (IsUiThread()) {
    function(*this);
    return;
  }
  // From any other thread the work is posted, and the user experience is looked up again when it
  // runs. If it is gone by then, the function is dropped without running.
  Application::PostToUiThread([function = std::move(function)](Application& application) {
    if (application.user_experience() != nullptr)
      function(*application.user_experience());
  });
}

// The GUID and count are captured by value, so the posted task does not depend on the caller's
// strings still existing when it runs.
void UserExperience::OnUploadProgress(const std::wstring& bundle_guid, int pending_photos) {
  OnUiThread([bundle_guid, pending_photos](UserExperience& self) {
    QB_LOG(3) << L"Sending bundle " << LogExcerpt(bundle_guid) << L", photos left: "
              << pending_photos;
    if (self.status_)
      self.status_->OnUploadProgress(bundle_guid, pending_photos);
    if (self.tray_)
      self.tray_->SetUploading();
  });
}

void UserExperience::OnBackingUp() {
  OnUiThread([](UserExperience& self) {
    QB_LOG(3) << L"Backing up full-size photos.";
    if (self.tray_)
      self.tray_->SetBackingUp();
  });
}

void UserExperience::OnUploadsIdle() {
  OnUiThread([](UserExperience& self) {
    QB_LOG(3) << L"Uploads idle.";
    if (self.tray_)
      self.tray_->SetIdle();
  });
}

void UserExperience::OnUploadFinished() {
  OnUiThread([](UserExperience& self) {
    QB_LOG(3) << L"Every bundle sent.";
    if (self.status_)
      self.status_->OnUploadFinished();
  });
}

void UserExperience::OnProgressError(const std::wstring& bundle_guid) {
  OnUiThread([bundle_guid](UserExperience& self) {
    QB_LOG(3) << L"A task of bundle " << LogExcerpt(bundle_guid) << L" failed.";
    if (self.status_)
      self.status_->OnProgressError(bundle_guid);
  });
}

void UserExperience::ShowBalloon(const std::wstring& bundle_guid, const std::wstring& text) {
  OnUiThread([bundle_guid, text](UserExperience& self) {
    // The text repeats the user's own message: it is for the user, not the log.
    QB_LOG(3) << L"Balloon for bundle " << LogExcerpt(bundle_guid);
    if (self.tray_) {
      // The click handler captures self by reference and opens the history on this same user
      // experience.
      self.tray_->ShowBalloon(text, L"Quillbeacon", kBalloonMilliseconds, Platform::NIIF_USER,
                              [&self] { self.ShowHistory(); });
    }
  });
}

void UserExperience::ShowPhotoTooBig(const std::wstring& url, std::uint64_t size) {
  OnUiThread([url, size](UserExperience& self) {
    // The log gets the URL through UrlForLog, while the balloon itself shows only FileName(url).
    QB_LOG(3) << L"Photo too big: '" << UrlForLog(url) << L"', size=" << size;
    if (self.tray_) {
      self.tray_->ShowBalloon(FileName(url),
                              L"The following file was not shared due to our 20MB limitation",
                              kBalloonMilliseconds, Platform::NIIF_WARNING, nullptr);
    }
  });
}

void UserExperience::HandleError(const std::wstring& photo_id, const std::wstring& url,
                                 std::uint64_t size) {
  OnUiThread([photo_id, url, size](UserExperience& self) {
    QB_LOG(3) << L"Photo refused for its size, id:" << photo_id << L", url:'" << UrlForLog(url)
              << L"', size=" << size;
    // The refusal reaches the send window with the reason "too_big". With no send window open it
    // is only logged.
    if (self.send_)
      self.send_->HandleError(photo_id, url, L"too_big");
  });
}

void UserExperience::ShowPluginUpdatesBalloon() {
  OnUiThread([](UserExperience& self) {
    if (!self.tray_)
      return;
    self.tray_->ShowBalloon(
        L"New or updated plug-ins are available for Quillbeacon.\n\nClick here to review and "
        L"install",
        L"Updates Available", kBalloonMilliseconds, Platform::NIIF_USER, [&self] {
          // Clicking opens the send window in mode 5, and moves it to the plug-in settings only if
          // OpenSendWindow returned a window.
          if (PixparcelWindow* send = self.OpenSendWindow(SendWindowMode{5}))
            send->ShowPluginSettings();
        });
  });
}

void UserExperience::SetStatusTextFunction(std::function<std::wstring()> function) {
  // The source is stored and handed to the tray on the UI thread, so StatusText and the tray read
  // the same function.
  OnUiThread([function = std::move(function)](UserExperience& self) {
    self.status_text_ = function;
    if (self.tray_)
      self.tray_->SetStatusTextSource(self.status_text_);
  });
}

std::wstring UserExperience::LoadStatusString(std::uint32_t id) {
  // Passes straight through to the resource string table.
  return Resources::LoadStringW(id);
}

std::wstring UserExperience::StatusText() const {
  // Empty until a source has been set through SetStatusTextFunction.
  return status_text_ ? status_text_() : std::wstring();
}

}  // namespace Quillbeacon
