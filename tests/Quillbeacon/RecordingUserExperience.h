/*
 * Turns each notification into one string in calls, with any number or GUID argument written into
 * that string (wide strings as UTF-8), so a test can compare the whole sequence with ElementsAre.
 * Free text is kept apart: NewUserFailed's text goes to texts and ShowBalloon's text goes to
 * balloons, each in the order of the calls. SetStatusTextFunction is recorded and also passed on
 * to the base class, so the function is still stored as the base would store it.
 */
#pragma once
// A user experience that records what it is told, in order, for tests of the components that
// report to it. Used on the UI thread only.

#include <string>
#include <vector>

#include "LibCommon/Unicode.h"
#include "Quillbeacon/UserExperience.h"

namespace Quillbeacon::Testing {

class RecordingUserExperience : public UserExperience {
 public:
  // One entry per notification, in the order received; tests clear it between steps so they check
  // only what follows.
  std::vector<std::string> calls;
  std::vector<std::wstring> texts;  // of NewUserFailed

  void Start(Service&) override { calls.push_back("Start"); }
  void OnAuthorizing() override { calls.push_back("OnAuthorizing"); }
  void OnAuthorized() override { calls.push_back("OnAuthorized"); }
  void OnLogout() override { calls.push_back("OnLogout"); }
  void ConnectFailed(int status) override {
    calls.push_back("ConnectFailed(" + std::to_string(status) + ")");
  }
  void ShowVerify() override { calls.push_back("ShowVerify"); }
  void NewUserFailed(int status, const std::wstring& text) override {
    calls.push_back("NewUserFailed(" + std::to_string(status) + ")");
    texts.push_back(text);
  }
  void ShowLogin() override { calls.push_back("ShowLogin"); }
  void OnInternetDisconnected() override { calls.push_back("OnInternetDisconnected"); }
  void OnInternetConnected() override { calls.push_back("OnInternetConnected"); }
  // The pending count is part of the entry, so each progress step is a separate entry; a count of
  // 3 gives an entry ending in ",3)".
  void OnUploadProgress(const std::wstring& bundle_guid, int pending) override {
    calls.push_back("OnUploadProgress(" + ToUtf8(bundle_guid) + "," + std::to_string(pending) +
                    ")");
  }
  void OnBackingUp() override { calls.push_back("OnBackingUp"); }
  void OnUploadsIdle() override { calls.push_back("OnUploadsIdle"); }
  void OnUploadFinished() override { calls.push_back("OnUploadFinished"); }
  void OnProgressError(const std::wstring& bundle_guid) override {
    calls.push_back("OnProgressError(" + ToUtf8(bundle_guid) + ")");
  }
  void ShowBalloon(const std::wstring& bundle_guid, const std::wstring& text) override {
    calls.push_back("ShowBalloon(" + ToUtf8(bundle_guid) + ")");
    balloons.push_back(text);
  }
  void ShowPhotoTooBig(const std::wstring& url, std::uint64_t size) override {
    calls.push_back("ShowPhotoTooBig(" + ToUtf8(url) + "," + std::to_string(size) + ")");
  }
  // An empty function is recorded as SetStatusTextFunction(none), so a test can tell a call that
  // clears the function from one that sets it.
  void SetStatusTextFunction(std::function<std::wstring()> function) override {
    calls.push_back(function ? "SetStatusTextFunction" : "SetStatusTextFunction(none)");
    UserExperience::SetStatusTextFunction(std::move(function));
  }

  // Of ShowBalloon, in order.
  std::vector<std::wstring> balloons;
};

}  // namespace Quillbeacon::Testing
