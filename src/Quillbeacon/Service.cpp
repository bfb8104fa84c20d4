/*
 * Runs the Service's sign-in, sign-up and address-poll flows. Authorize and CreateUser each start
 * one request on the service's own thread and tag it with an attempt number. The thread procs post
 * their result back through PostToUiThread, and the On...Result handlers drop any result whose
 * attempt is no longer current. A successful sign-in runs on_authorized, then starts the uploader
 * and maintenance for the new session; a failed one ends in Logout, which tears both down first.
 * The sign-up poll is driven by a repeating timer that runs one profile request at a time until
 * the level reads "registered", an HTTP error arrives, or the deadline passes.
 */
#include "Quillbeacon/Service.h"

#include <sstream>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceProtocol.h"
#include "LibService/ServiceRequest.h"
#include "LibSystem/ClientDescription.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/Maintenance.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {
namespace {

// The status GetProfile raises for a root without a user object. On a sign-in result it also
// erases the stored credentials and delays the report by 250 ms.
constexpr int kUnauthorized = 401;

}  // namespace

Service::Service(Dispatch& dispatch, InternetMonitor& monitor, SignInObserver& observer,
                 UploadObserver& uploads, std::wstring service_url, Environment environment)
    : dispatch_(dispatch),
      monitor_(monitor),
      observer_(observer),
      uploads_(uploads),
      service_url_(std::move(service_url)),
      environment_(std::move(environment)) {
  // Both URLs are logged, but every request built in this file (and the uploader and maintenance)
  // uses service_url_.
  QB_LOG(3) << L"ClientId: " << System::client_id();
  QB_LOG(3) << L"ServiceUrl: " << environment_.configuration().http_service_url();
  QB_LOG(3) << L"ServiceSslUrl: " << service_url_;
}

Service::~Service() {
  // Invalidated first, so results, timers and monitor callbacks that arrive during teardown find
  // no Service and do nothing.
  weak_factory_.Invalidate();
  // Maintenance and the uploader go before the threads are cancelled and joined, in the same order
  // as Logout.
  maintenance_.reset();
  StopUploader();
  // observer_id_ stays 0 until a sign-in fails for lack of a connection.
  if (observer_id_ != 0)
    monitor_.RemoveObserver(observer_id_);
  KillVerificationTimer();
  KillSessionRetryTimer();
  on_logout = nullptr;
  on_authorizing = nullptr;
  on_authorized = nullptr;
  // Each cancel comes before its join, so a request in flight can end early instead of running to
  // a network time-out.
  CancelSignUp();
  CancelSignIn();
}

// The weak reference is checked when the function runs on the UI thread, so a result that a worker
// posts after the Service is gone is dropped.
void Service::PostToUiThread(std::function<void(Service&)> function) {
  dispatch_.Post(weak_ref(), std::move(function));
}

void Service::CancelSignIn() {
  sign_in_cancel_.Cancel();
  sign_in_thread_.Join();
  // A fresh source, so the next thread gets a token that is not already cancelled.
  sign_in_cancel_ = CancellationSource();
}

void Service::CancelSignUp() {
  sign_up_cancel_.Cancel();
  sign_up_thread_.Join();
  sign_up_cancel_ = CancellationSource();
  // The poll also runs on the sign-up thread, so cancelling that thread clears the flag that
  // ValidateCheckTimeout waits on.
  poll_.in_flight = false;
}

Internet::Url Service::MakeUrl(const std::wstring& path, const std::wstring& email,
                               const std::wstring& user_token) const {
  // The e-mail and token become the URL's credentials, as MakeUserServiceUrl does for the
  // signed-in user.
  return MakeCredentialedUrl(service_url_ + path, email, user_token);
}

// Sign-in.

void Service::Authorize(const std::wstring& email, const std::wstring& user_token) {
  // An earlier sign-in still running is given up; its result is ignored.
  CancelSignIn();
  // A pending retry after an unavailable session would start a second sign-in, so it is dropped.
  KillSessionRetryTimer();
  const std::uint64_t attempt = ++sign_in_attempt_;
  // The thread is joined before the Service goes (CancelSignIn, the destructor).
  sign_in_thread_.Begin([this, attempt, email, user_token, cancel = sign_in_cancel_.token()] {
    // Makes the token current for the whole procedure, where blocking requests can see it.
    ScopedCancellation cancellation(cancel);
    AuthorizeThreadProc(attempt, email, user_token);
  });
  // Set on the UI thread before any result can be handled there, so the handler always sees it.
  authorising_ = true;
  if (on_authorizing)
    on_authorizing();
  observer_.OnAuthorizing();
}

json::Object Service::GetProfile(const std::wstring& email, const std::wstring& user_token) const {
  // The service root with the user's credentials. A signed-in root carries a non-empty "user"
  // object.
  json::Object root = GetServiceJson(MakeUrl(L"", email, user_token), environment_.http_sessions());
  const json::Object& answer = root;
  if (!answer.Has(L"user") || answer[L"user"].kind() != json::Kind::Object ||
      answer[L"user"].AsObject().Empty()) {
    // Raised as 401, so the sign-in treats it as rejected credentials and erases them.
    Raise(ServiceError(kUnauthorized, L"Server returned unauthenticated root"));
  }
  return root;
}

void Service::UpdateClientInfo(const std::wstring& email, const std::wstring& user_token) const {
  // Failures are only logged, and the sign-in goes on without the client info.
  try {
    PostServiceJson(MakeUrl(ServiceProtocol::kClientUpdateInfoPath, email, user_token),
                    System::client_info(), environment_.http_sessions());
  } catch (const ServiceError& error) {
    QB_LOG(2) << L"Unable to UpdateClientInfo: '" << error << L"' (HTTP " << error.status() << L")";
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Unable to UpdateClientInfo: '" << error << L"'";
  }
}

void Service::AuthorizeThreadProc(std::uint64_t attempt, const std::wstring& email,
                                  const std::wstring& user_token) {
  try {
    const json::Object root = GetProfile(email, user_token);
    json::Object user = root[L"user"].AsObject();
    // The token is added so that on_authorized receives it together with the profile.
    user[L"token"] = user_token;
    UpdateClientInfo(email, user_token);
    PostToUiThread([attempt, user](Service& self) { self.OnAuthorizeResult(attempt, 200, user); });
  } catch (const ServiceError& error) {
    const int status = error.status();
    QB_LOG(1) << L"Couldn't authorize the user because: HTTP " << status << L" - '" << error
              << L"'";
    // A 401 is reported a quarter of a second later; other statuses are reported at once.
    if (status == kUnauthorized)
      GetClock().Sleep(std::chrono::milliseconds(250));
    PostToUiThread([attempt, status](Service& self) {
      self.OnAuthorizeResult(attempt, status, json::Object());
    });
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't authorize the user because: '" << error << L"'";
    // A failure without an HTTP status gets its own handler, which reports kOtherFailureStatus.
    PostToUiThread([attempt](Service& self) { self.OnAuthorizeFailed(attempt); });
  }
}

bool Service::CurrentSignIn(std::uint64_t attempt) {
  // A result counts only while signing in and only for the latest attempt. Stop and a newer
  // Authorize make older results stale.
  if (!authorising_ || attempt != sign_in_attempt_)
    return false;
  // The thread has already posted its result, so this join is short and frees the thread for the
  // next Begin.
  sign_in_thread_.Join();
  return true;
}

void Service::OnAuthorizeResult(std::uint64_t attempt, int status, const json::Object& user) {
  if (!CurrentSignIn(attempt))
    return;
  // Example: 200 signs in. kConnectionLostStatus also adds a one-time observer and starts the
  // monitor. 401 erases the credentials. Every failure reports ConnectFailed and logs out.
  if (status == 200) {
    OnAuthorized(user);
    return;
  }
  if (status == kConnectionLostStatus && observer_id_ == 0) {
    // One observer for the service, however many sign-ins failed for lack of a connection.
    observer_id_ = monitor_.AddObserver(
        BindWeak(weak_ref(), [](Service& self) { self.OnConnectionRestored(); }));
  }
  if (status == kConnectionLostStatus)
    monitor_.Start();
  if (status == kUnauthorized)
    Config::EraseCredentials();
  observer_.ConnectFailed(status);
  // Logout clears both flags and tells the application, so a failed sign-in ends any earlier
  // user's session.
  Logout();
}

void Service::OnAuthorizeFailed(std::uint64_t attempt) {
  if (!CurrentSignIn(attempt))
    return;
  observer_.ConnectFailed(kOtherFailureStatus);
  Logout();
}

void Service::OnAuthorized(const json::Object& user) {
  // Both flags change before on_authorized runs, and Logout clears them again if it throws.
  authorised_ = true;
  authorising_ = false;
  if (on_authorized) {
    try {
      on_authorized(user);
    } catch (const SessionUnavailable& error) {
      // The credentials stay: the session is tried again once the condition may have passed.
      QB_LOG(1) << L"Couldn't start the user session for now, signing in again in "
                << kSessionRetryMs / 1000 << L" s, e:" << error;
      observer_.ConnectFailed(kOtherFailureStatus);
      Logout();
      // A one-shot timer. It clears its own id before SignInAgain, so KillSessionRetryTimer never
      // kills a timer that has already fired.
      session_retry_timer_id_ = dispatch_.SetOneShotTimer(kSessionRetryMs, weak_ref(),
                                                          [](Service& self, Platform::UINT_PTR) {
                                                            self.session_retry_timer_id_ = 0;
                                                            self.SignInAgain();
                                                          });
      return;
    } catch (const std::exception& error) {
      // A user object or database that cannot make a session would otherwise end the
      // program at every start: it is a failed sign-in instead.
      QB_LOG(1) << L"Couldn't authorize the user because: '" << error << L"'";
      observer_.ConnectFailed(kOtherFailureStatus);
      Logout();
      return;
    }
  }
  // Reached only when on_authorized returned normally or is not installed.
  observer_.OnAuthorized();
  StartUploader();
  StartMaintenance();
}

void Service::StartUploader() {
  // Without a session nothing starts, and an existing uploader is left as it is.
  std::shared_ptr<UserSession> session = user_session ? user_session() : nullptr;
  if (!session)
    return;
  // The earlier uploader is stopped, outside the lock, before the new one is made.
  StopUploader();
  // The uploader stops the Service through a weak binding, so a call after teardown does nothing.
  auto uploader = std::make_unique<BundleUploader>(BundleUploader::Context{
      dispatch_, monitor_, std::move(session), service_url_,
      WeakRef<UploadObserver>(weak_ref(), &uploads_),
      BindWeak(weak_ref(), [](Service& self) { self.Stop(); }), environment_});
  // Only the swap is locked; StartUploading takes the same lock.
  std::lock_guard guard(uploader_lock_);
  uploader_ = std::move(uploader);
}

void Service::StopUploader() {
  std::unique_ptr<BundleUploader> uploader;
  {
    std::lock_guard guard(uploader_lock_);
    uploader = std::move(uploader_);
  }
  // Destroyed outside the lock: it waits for its running step.
  uploader.reset();
}

void Service::StartMaintenance() {
  std::shared_ptr<UserSession> session = user_session ? user_session() : nullptr;
  // The previous maintenance is destroyed before the new one is made, and none replaces it when
  // there is no session.
  maintenance_.reset();
  if (session) {
    maintenance_ = std::make_unique<Maintenance>(Maintenance::Context{
        dispatch_, std::move(session), service_url_, send_window_closed, environment_});
  }
}

BundleUploader* Service::uploader() const {
  std::lock_guard guard(uploader_lock_);
  return uploader_.get();
}

void Service::Logout() {
  // Before the session goes: both work with it.
  maintenance_.reset();
  StopUploader();
  // Both: a sign-in that fails while another user is signed in ends that user's session too.
  authorising_ = false;
  authorised_ = false;
  if (on_logout)
    on_logout();
  observer_.OnLogout();
}

void Service::Stop() {
  // A pending retry is dropped even when nothing is signed in, so a Stop between retries ends
  // them.
  KillSessionRetryTimer();
  if (!authorised_ && !authorising_)
    return;
  // Clearing authorising_ makes CurrentSignIn reject the cancelled thread's late result.
  if (authorising_) {
    CancelSignIn();
    authorising_ = false;
  }
  Logout();
}

void Service::OnConnectionRestored() {
  // The observer is one-shot: it is removed and its id cleared, so a later connection failure adds
  // it again.
  monitor_.RemoveObserver(observer_id_);
  observer_id_ = 0;
  SignInAgain();
}

void Service::KillSessionRetryTimer() {
  if (session_retry_timer_id_ != 0)
    dispatch_.KillTimer(std::exchange(session_retry_timer_id_, 0));
}

void Service::SignInAgain() {
  if (authorised_ || authorising_)
    return;
  std::wstring email;
  std::wstring user_token;
  // Both stored values must be non-empty; otherwise the service stays signed out.
  if (Config::LoadCredentials(email, user_token) && !email.empty() && !user_token.empty())
    Authorize(email, user_token);
}

void Service::StartUploading() {
  // Held while it starts, so the UI thread cannot destroy it meanwhile; starting only
  // schedules the first step.
  std::lock_guard guard(uploader_lock_);
  // Does nothing while no uploader exists, for example between Logout and the next sign-in.
  if (uploader_)
    uploader_->StartWorking();
}

// Sign-up.

void Service::CreateUser(const json::Object& sign_up) {
  // The caller's object is not changed. The copy also carries the client id and client info.
  json::Object copy = sign_up;
  copy[L"client_id"] = System::client_id();
  copy[L"client_info"] = System::client_info();
  // A new sign-up replaces the earlier one and its poll.
  KillVerificationTimer();
  CancelSignUp();
  const std::uint64_t attempt = ++sign_up_attempt_;
  sign_up_thread_.Begin([this, attempt, copy, cancel = sign_up_cancel_.token()] {
    ScopedCancellation cancellation(cancel);
    CreateUserThreadProc(attempt, copy);
  });
}

void Service::CreateUserThreadProc(std::uint64_t attempt, const json::Object& sign_up) {
  try {
    std::stringstream answer;
    // Posted to the user path without URL credentials. The answer body is read into the stream
    // whatever the status.
    const int status = PostSecretJson(Internet::CrackUrl(service_url_ + ServiceProtocol::kUserPath),
                                      sign_up, answer, environment_.http_sessions());
    if (status != 200)
      Raise(ServiceError(status, FromUtf8Lenient(answer.str())));
    const json::Object result = json::Parse(answer.str());
    // The e-mail is the address the sign-up requested; the token comes from the answer.
    const std::wstring email = sign_up[L"user"][L"request_address"].AsString();
    const std::wstring user_token = result[L"user_token"].AsString();
    PostToUiThread([attempt, email, user_token](Service& self) {
      self.OnCreateUserResult(attempt, 200, email, user_token, L"");
    });
  } catch (const ServiceError& error) {
    const int status = error.status();
    QB_LOG(1) << L"Couldn't create user: HTTP " << status << L" - '" << error << L"'";
    PostToUiThread([attempt, status, text = FromUtf8Lenient(error.what())](Service& self) {
      self.OnCreateUserResult(attempt, status, L"", L"", text);
    });
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't create user: '" << error << L"'";
    PostToUiThread([attempt, text = FromUtf8Lenient(error.what())](Service& self) {
      self.OnCreateUserResult(attempt, kOtherFailureStatus, L"", L"", text);
    });
  }
}

void Service::OnCreateUserResult(std::uint64_t attempt, int status, const std::wstring& email,
                                 const std::wstring& user_token, const std::wstring& text) {
  // Polls take numbers from the same counter, so a late sign-up or poll result is dropped.
  if (attempt != sign_up_attempt_)
    return;
  if (status != 200) {
    observer_.NewUserFailed(status, text);
    return;
  }
  observer_.ShowVerify();
  KillVerificationTimer();
  // The deadline is 30 minutes from now. in_flight starts false, so the first tick can send a
  // request.
  poll_ = Poll{email, user_token, GetClock().Now() + kVerificationDeadline, false};
  // A repeating timer every 5000 ms. Each tick goes through ValidateCheckTimeout, which checks the
  // timer id.
  verification_timer_id_ = dispatch_.SetTimer(
      kVerificationPeriodMs, weak_ref(),
      [](Service& self, Platform::UINT_PTR id) { self.ValidateCheckTimeout(id); });
}

void Service::KillVerificationTimer() {
  if (verification_timer_id_ != 0)
    dispatch_.KillTimer(verification_timer_id_);
  // Cleared even when no timer was set, so an id of 0 always means no poll is running.
  verification_timer_id_ = 0;
}

void Service::StopValidateCheck() {
  // Only the timer stops. A request in flight still finishes, and OnPollResult ignores it once it
  // sees the id 0.
  KillVerificationTimer();
}

void Service::ValidateCheckTimeout(Platform::UINT_PTR timer_id) {
  // A tick from a timer that has since been replaced is ignored.
  if (timer_id != verification_timer_id_)
    return;
  // The request runs on the sign-up thread, never here; a tick while it runs waits. The
  // deadline is looked at once the answer is in, so an address confirmed at the last moment
  // still signs in.
  if (poll_.in_flight || sign_up_thread_.IsRunning())
    return;
  // The finished thread (the sign-up or an earlier poll) is joined before Begin reuses it.
  sign_up_thread_.Join();
  poll_.in_flight = true;
  // Each poll takes a new sign-up attempt, so results of older polls are ignored.
  const std::uint64_t attempt = ++sign_up_attempt_;
  sign_up_thread_.Begin([this, attempt, email = poll_.email, user_token = poll_.user_token,
                         cancel = sign_up_cancel_.token()] {
    ScopedCancellation cancellation(cancel);
    PollThreadProc(attempt, email, user_token);
  });
}

void Service::PollThreadProc(std::uint64_t attempt, const std::wstring& email,
                             const std::wstring& user_token) {
  try {
    const json::Object root = GetProfile(email, user_token);
    const std::wstring level = root[L"user"][L"user_level"].AsString();
    PostToUiThread(
        [attempt, level](Service& self) { self.OnPollResult(attempt, false, 200, level, L""); });
  } catch (const ServiceError& error) {
    const int status = error.status();
    QB_LOG(1) << L"Couldn't get user profile: HTTP " << status << L" - '" << error << L"'";
    PostToUiThread([attempt, status, text = FromUtf8Lenient(error.what())](Service& self) {
      // Carries the HTTP status; OnPollResult ends the poll on any nonzero status.
      self.OnPollResult(attempt, true, status, L"", text);
    });
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't get the user profile: '" << error << L"'";
    PostToUiThread([attempt, text = FromUtf8Lenient(error.what())](Service& self) {
      // Status 0 marks a failure without an HTTP status, which keeps the poll going.
      self.OnPollResult(attempt, true, 0, L"", text);
    });
  }
}

void Service::OnPollResult(std::uint64_t attempt, bool failed, int status,
                           const std::wstring& level, const std::wstring& text) {
  if (attempt != sign_up_attempt_)
    return;
  // Cleared and joined before the timer check, so a stopped poll still frees the thread.
  poll_.in_flight = false;
  sign_up_thread_.Join();
  if (verification_timer_id_ == 0)
    return;  // the poll was stopped meanwhile
  // "registered" means the address is confirmed. The credentials are saved (a failure to save is
  // ignored) and a sign-in starts with them.
  if (!failed && level == L"registered") {
    KillVerificationTimer();
    try {
      Config::SaveCredentials(poll_.email, poll_.user_token);
    } catch (const std::exception&) {
    }
    Authorize(poll_.email, poll_.user_token);
    return;
  }
  // Example: a 401 (failed, status 401) stops the poll and shows the login. An unreadable answer
  // (failed, status 0) is reported and polling continues.
  if (failed && status != 0) {
    KillVerificationTimer();
    observer_.ShowLogin();
    return;
  }
  // An answer that could not be read keeps the poll going, as one that says "not yet" does;
  // the deadline ends either.
  if (failed)
    observer_.NewUserFailed(kOtherFailureStatus, text);
  if (GetClock().Now() > poll_.deadline) {
    KillVerificationTimer();
    observer_.ShowLogin();
  }
}

Internet::Url MakeUserServiceUrl(const std::wstring& path) {
  // Uses the session in the application's snapshot at this moment, and that session's own
  // configured URL.
  const std::shared_ptr<UserSession> session = Application::GetSnapshot().session;
  if (!session)
    Raise(Exception(L"No user is signed in."));
  return MakeCredentialedUrl(session->environment().configuration().service_url() + path,
                             session->email(), session->user_token());
}

}  // namespace Quillbeacon
