/*
 * Carries out the taskbar icon's commands for the user experience controller and takes in data
 * sent by companions. Each command opens or reuses either the send window, in a mode suited to it,
 * or the sign-in, error, status, about or support window. Bundles and groups, whether from
 * WM_COPYDATA or from the photo viewer button, all pass through OnDataReceived. It hands them to
 * an open send window, or queues them until one opens after sign-in. Exit stops the service and
 * ends the message loop.
 */
#include "Quillbeacon/UserExperience.h"

#include "LibCommon/Unicode.h"
#include "LibPlugin/PluginCommon.h"
#include "Quillbeacon/CurrentUser.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Quillbeacon/UserExperienceParts.h"

namespace Quillbeacon {

using detail::RunningService;

// ---------------------------------------------------------------------------------------------
// Commands

void UserExperience::OnTrayClick() {
  // Signed in: the send window opens in mode 1. Offline and signed out: the error window opens.
  // Online and signed out: the sign-in window opens, with send_pending_ set so that the send
  // window follows the sign-in. While signing in, a click does nothing.
  if (authorised_) {
    if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{1}))
      send->Init();
  } else if (offline_) {
    OpenWindow(error_);
  } else if (!authorising_) {
    send_pending_ = true;
    OpenWindow(connect_);
  }
}

void UserExperience::CheckInternetNow() {
  // Does nothing when there is no application or it has no service.
  Application* application = Application::Get();
  if (application != nullptr && application->service() != nullptr)
    application->CheckInternetNow();
}

void UserExperience::ShowSendWindow() {
  if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{0}))
    send->Init();
}

void UserExperience::ShowHistory() {
  if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{4}))
    send->ShowHistory();
}

void UserExperience::ShowSettings() {
  if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{3}))
    send->ShowGeneralSettings();
}

void UserExperience::ShowSentPhotos() {
  if (!OpenBrowserSession(L"/?filter=sent"))
    QB_LOG(2) << L"Couldn't open the page of sent photos.";
}

void UserExperience::ShowStatus() {
  // Runs on the UI thread whichever thread asks; without dispatch_ no window opens.
  OnUiThread([](UserExperience& self) {
    QB_LOG(3) << L"The status window is wanted.";
    if (self.dispatch_ != nullptr)
      if (StatusWindow* status = self.OpenWindow(self.status_))
        status->LoadBundles();
  });
}

void UserExperience::ShowAbout() {
  OpenWindow(about_);
}

void UserExperience::ShowSupport() {
  OpenWindow(support_);
}

void UserExperience::Exit() {
  // The service stops first; then the quit message ends the UI thread's message loop.
  if (Service* service = RunningService())
    service->Stop();
  Platform::PostQuitMessage(0);
}

void UserExperience::RunScriptInSendWindow(const std::wstring& script) {
  // Nothing runs without a send window and its main frame.
  if (!send_)
    return;
  if (std::shared_ptr<Platform::BrowserFrame> frame = send_->GetMainFrame())
    frame->ExecuteJavaScript(script, L"", 0);
}

// ---------------------------------------------------------------------------------------------
// Companion data and ending

Platform::LRESULT UserExperience::OnCopyData(const Platform::COPYDATASTRUCT& data) {
  // Only the two known kinds are read; any other kind is refused without being parsed.
  if (data.dwData != kBundleKind && data.dwData != kGroupKind) {
    QB_LOG(3) << L"Unrecognized WM_COPYDATA message received and ignored.";
    return kDataRefused;
  }
  try {
    // UTF-16LE units, no terminator; an odd last byte is not part of the text.
    const std::size_t units = data.cbData / 2;
    const std::string bytes(static_cast<const char*>(data.lpData), units * 2);
    return OnDataReceived(data.dwData, FromUtf16Le(bytes));
  } catch (const Exception& error) {
    QB_LOG(1) << L"Exception raised processing received data, e:" << error;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"std::exception raised processing received data, e:" << error;
  }
  return kDataRefused;
}

bool UserExperience::CanOpenWindows() {
  // With an engine, its Start decides; without one, a current browser runtime must exist.
  return engine_ ? engine_->Start() : Platform::CurrentBrowserRuntime() != nullptr;
}

Platform::LRESULT UserExperience::OnDataReceived(std::uintptr_t kind, const std::wstring& text) {
  // Checked in this order. Signed out and offline drops the data; an engine that cannot open
  // windows answers kDataNoWindows instead, so the sender can tell the two cases apart.
  if (!authorised_ && offline_) {
    QB_LOG(2) << L"Received data dropped: nobody is signed in and there is no connection.";
    return kDataRefused;
  }
  if (!CanOpenWindows()) {
    QB_LOG(2) << L"Received data refused: the page engine cannot open windows"
              << (engine_ && !engine_->why_not().empty() ? L": " + engine_->why_not() : L"")
              << L".";
    return kDataNoWindows;
  }
  try {
    // A window that cannot open leaves the data queued for the next send window.
    if (authorised_) {
      if (PixparcelWindow* send = OpenSendWindow(SendWindowMode{0}))
        send->Init();
    } else if (!authorising_) {
      OpenWindow(connect_);
    }
    // The send window may already exist or may have just opened above; the data is queued only
    // when there is none.
    if (send_) {
      if (kind == kBundleKind)
        send_->AddToBundle(text);
      else
        send_->AddGroup(text);
    } else {
      // Waits for the send window that opens after the sign-in.
      send_pending_ = true;
      if (kind == kBundleKind) {
        // Refused now, while the sender can still hear it, rather than dropped at the merge.
        json::Parse(text);
        PixparcelWindow::QueueBundle(text);
      } else {
        PixparcelWindow::QueueGroup(text);
      }
    }
    return kDataTaken;
  } catch (const Exception& error) {
    QB_LOG(1) << L"Exception raised processing received data, e:" << error;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"std::exception raised processing received data, e:" << error;
  }
  return kDataRefused;
}

void UserExperience::ShareFromPhotoViewer(const json::Object& bundle) {
  // Takes the same route as companions' bundles, so the same sign-in and offline rules apply; the
  // result is not used.
  OnDataReceived(kBundleKind, json::ToString(bundle));
}

void UserExperience::OnEndSession(Platform::LPARAM reason) {
  QB_LOG(1) << L"Exiting - End Session. Reason: " << static_cast<std::uint64_t>(reason);
  Exit();
  // Only the end of a session closes the debug log; a service-requested exit leaves it open.
  CloseDebugLog();
}

void UserExperience::OnExitQuillbeacon() {
  QB_LOG(1) << L"Exiting - Service Request";
  Exit();
}

}  // namespace Quillbeacon
