#pragma once
// Signs a user in with the web service, signs new users up and polls until they confirm their
// address. Requests run on two threads of the service's own (signing in; signing up and the
// address poll), and every result is handled on the UI thread. The application object learns
// of sign-in and sign-out through three callbacks, the user through the sign-in observer (the
// user experience).
//
// Lifetimes: a new sign-in (or sign-up) cancels and joins the earlier one of its kind, whose
// late result is then ignored; Stop cancels the request in flight before it joins, so it
// never waits for a time-out; the destructor does the same for both threads. Results, timers
// and observers hold the Service weakly, so once it is gone they do nothing; other threads
// reach StartUploading through weak_ref(), whose calls the destructor waits for.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "LibCommon/Clock.h"
#include "LibCommon/JSON.h"
#include "LibInternet/Internet.h"
#include "LibThread/Cancellation.h"
#include "LibThread/Thread.h"
#include "LibThread/WeakRef.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/UserData/SessionUnavailable.h"

namespace Quillbeacon {

class BundleUploader;
class InternetMonitor;
class Maintenance;
class UploadObserver;
class UserSession;

// What the service tells about signing in and up (the user experience listens). Called on the UI
// thread.
class SignInObserver {
 public:
  virtual void OnAuthorizing() = 0;
  virtual void OnAuthorized() = 0;
  virtual void OnLogout() = 0;
  virtual void ConnectFailed(int status) = 0;
  virtual void ShowVerify() = 0;
  // `text` is the service's answer to the sign-up, which the page reads as JSON.
  virtual void NewUserFailed(int status, const std::wstring& text) = 0;
  virtual void ShowLogin() = 0;

 protected:
  ~SignInObserver() = default;
};

class Service {
 public:
  static constexpr Platform::UINT kVerificationPeriodMs = 5000;
  // After a sign-in whose session was unavailable, the wait before the stored credentials are
  // tried again; again and again until a session is built, or another sign-in or a sign-out
  // comes first.
  static constexpr Platform::UINT kSessionRetryMs = 30000;
  static constexpr std::chrono::minutes kVerificationDeadline{30};

  // `uploads` is told about the work of the signed-in user's uploader. The requests, the
  // uploader's too, run on the environment's HTTP sessions.
  Service(Dispatch& dispatch, InternetMonitor& monitor, SignInObserver& observer,
          UploadObserver& uploads, std::wstring service_url, Environment environment);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // UI thread, all of them.
  void Authorize(const std::wstring& email, const std::wstring& user_token);
  void CreateUser(const json::Object& sign_up);
  void Stop();
  void StopValidateCheck();
  // Any thread: starts the uploader's work; nothing while no user is signed in.
  void StartUploading();

  // Installed by the application object. On authorised gets the user object with "token";
  // an exception from it is a failed sign-in. SessionUnavailable (raised when the session cannot
  // be built for now) keeps the stored credentials and signs in again kSessionRetryMs later.
  std::function<void(const json::Object&)> on_authorized;
  std::function<void()> on_authorizing;
  std::function<void()> on_logout;
  // The session on_authorized made; the uploader works off its queue. Without one (or without
  // this callback) nothing is uploaded.
  std::function<std::shared_ptr<UserSession>()> user_session;
  // Asked on the worker by the signed-in user's maintenance: whether no send window is open
  // (the updater runs only then). Empty: none ever is. Taken when the user signs in.
  std::function<bool()> send_window_closed;

  bool authorised() const { return authorised_; }
  bool authorising() const { return authorising_; }
  Platform::UINT_PTR verification_timer_id() const { return verification_timer_id_; }
  // The timer of the next sign-in after an unavailable session, or 0.
  Platform::UINT_PTR session_retry_timer_id() const { return session_retry_timer_id_; }
  int observer_id() const { return observer_id_; }
  // Whether an address-confirmation poll request is on its way.
  bool polling() const { return poll_.in_flight; }
  // The uploader of the signed-in user, or null.
  BundleUploader* uploader() const;
  // UI thread: the maintenance of the signed-in user, or null.
  Maintenance* maintenance() const { return maintenance_.get(); }
  // Any thread.
  WeakRef<Service> weak_ref() const { return weak_factory_.GetWeakRef(); }

 private:
  struct Poll {
    std::wstring email;
    std::wstring user_token;
    Clock::SystemTime deadline;
    bool in_flight = false;
  };

  // Sign-in thread.
  void AuthorizeThreadProc(std::uint64_t attempt, const std::wstring& email,
                           const std::wstring& user_token);
  json::Object GetProfile(const std::wstring& email, const std::wstring& user_token) const;
  void UpdateClientInfo(const std::wstring& email, const std::wstring& user_token) const;
  // Sign-up thread.
  void CreateUserThreadProc(std::uint64_t attempt, const json::Object& sign_up);
  void PollThreadProc(std::uint64_t attempt, const std::wstring& email,
                      const std::wstring& user_token);

  // UI thread.
  void OnAuthorizeResult(std::uint64_t attempt, int status, const json::Object& user);
  void OnAuthorizeFailed(std::uint64_t attempt);
  void OnAuthorized(const json::Object& user);
  void Logout();
  void OnConnectionRestored();
  // Signs in with the stored credentials unless signed in or signing in already.
  void SignInAgain();
  void KillSessionRetryTimer();
  void OnCreateUserResult(std::uint64_t attempt, int status, const std::wstring& email,
                          const std::wstring& user_token, const std::wstring& text);
  void ValidateCheckTimeout(Platform::UINT_PTR timer_id);
  // The poll's answer: the user level, or a failure (status 0 for one without a status).
  void OnPollResult(std::uint64_t attempt, bool failed, int status, const std::wstring& level,
                    const std::wstring& text);
  void KillVerificationTimer();
  void StartUploader();
  void StopUploader();
  void StartMaintenance();
  // Runs the function on the UI thread unless the Service is gone by then.
  void PostToUiThread(std::function<void(Service&)> function);
  bool CurrentSignIn(std::uint64_t attempt);
  void CancelSignIn();
  void CancelSignUp();
  Internet::Url MakeUrl(const std::wstring& path, const std::wstring& email,
                        const std::wstring& user_token) const;

  Dispatch& dispatch_;
  InternetMonitor& monitor_;
  SignInObserver& observer_;
  UploadObserver& uploads_;
  const std::wstring service_url_;
  const Environment environment_;

  bool authorised_ = false;
  bool authorising_ = false;
  Platform::UINT_PTR verification_timer_id_ = 0;
  Platform::UINT_PTR session_retry_timer_id_ = 0;
  int observer_id_ = 0;
  // Results carry the attempt they belong to; an older one is ignored.
  std::uint64_t sign_in_attempt_ = 0;
  std::uint64_t sign_up_attempt_ = 0;
  Poll poll_;
  CancellationSource sign_in_cancel_;
  CancellationSource sign_up_cancel_;
  // Made and destroyed on the UI thread; StartUploading reaches it from other threads.
  mutable std::mutex uploader_lock_;
  std::unique_ptr<BundleUploader> uploader_;
  // UI thread only.
  std::unique_ptr<Maintenance> maintenance_;
  // Last, so they are joined first when the Service goes.
  Thread sign_up_thread_;
  Thread sign_in_thread_;
  WeakRefFactory<Service> weak_factory_{this};
};

// The web-service URL of the path for the signed-in user: the session's e-mail and token as
// the URL's user name and password. Only while a session exists (raises Exception otherwise).
Internet::Url MakeUserServiceUrl(const std::wstring& path);

}  // namespace Quillbeacon
