/*
 * Answers the embedded page's requests under "/client/" and returns false for every other path.
 * Each request is routed by path and method: sign-in and sign-out, plug-in management, version and
 * last user name, and, once a session exists, bundle send and cancel, the contact importer,
 * preferences, profile, status counts and thumbnails. Handlers fill the SchemeResponse's body,
 * content type and status. A refusal is not returned but raised as a RequestRefusedError carrying
 * the HTTP status. ImporterRuns lets only one contact importer run at a time and hands the answer
 * of an identical run to callers waiting on it.
 */
#include "Quillbeacon/PageInterface/ClientFilter.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "Generated/Version.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceProtocol.h"
#include "LibSystem/ClientDescription.h"
#include "LibWin32/Image.h"
#include "LibWin32/Process.h"
#include "LibWin32/RegistryKey.h"
#include "Quillbeacon/PageInterface/PageHost.h"
#include "Quillbeacon/UserData/ImageCache.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {
namespace {

// The trailing slash matters: routes are cut one character early, so "/client/bundle/send" becomes
// "/bundle/send".
constexpr std::wstring_view kPrefix = L"/client/";
constexpr const wchar_t* kJsonType = L"application/json";
constexpr int kOk = 200;

// Never returns. 4xx answers are produced by raising with the status; response.status is never set
// to a failure code.
[[noreturn]] void Fail(std::int32_t status) {
  Raise(RequestRefusedError(status, L"The request was refused."));
}

[[noreturn]] void NotFound() {
  Raise(RequestRefusedError(kStatusNotFound, L"Nothing to answer."));
}

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.starts_with(prefix);
}

// The text is appended to the body as UTF-8. A null type leaves the content type empty, and the
// status is always 200, so callers override it afterwards when needed.
void AnswerText(SchemeResponse& response, const std::wstring& text, const wchar_t* type) {
  response.body << ToUtf8(text);
  response.content_type = type != nullptr ? type : L"";
  response.status = kOk;
}

void AnswerJson(SchemeResponse& response, const std::wstring& json_text) {
  AnswerText(response, json_text, kJsonType);
}

std::wstring JsonString(const std::wstring& text) {
  return json::ToString(json::String(text));
}

// The body holds the password: it is read here and never logged, stored or echoed.
void SignIn(SchemeRequest& request, const Environment& environment, PageHost& host) {
  // A request that carries a user_token skips the service check, and its password is not used. For
  // example, {"username":"a","user_token":"t"} saves "a" and "t" and signs in directly.
  json::Object body = json::Parse(request.body.str());
  // Read without checks: a missing member, or one of another type, reads as "".
  const std::wstring username = body[L"username"].AsString();
  const std::wstring password = body[L"password"].AsString();
  std::wstring token = body[L"user_token"].AsString();
  if (token.empty()) {
    try {
      json::Object answer = VerifyIdentity(username, password, environment);
      token = answer[L"user_token"].AsString();
    } catch (const ServiceError& error) {
      QB_LOG(1) << L"Couldn't verify identity: HTTP " << error.status() << L" - '" << error << L"'";
      // The service's own HTTP status becomes the refusal's status, so the page sees the code the
      // service gave.
      Fail(error.status());
    }
  }
  Config::SaveCredentials(username, token);  // never raises
  host.SignIn(username, token);
}

// The plug-in routes; false for a route that is not one of them.
bool PluginRoute(const std::wstring& route, const std::wstring& method, PluginPackages* packages,
                 SchemeResponse& response) {
  // Any route starting with "/plugins" is claimed here. Without a package manager it is refused
  // with 404 rather than handed to the later routes.
  if (!StartsWith(route, L"/plugins"))
    return false;
  if (packages == nullptr)
    NotFound();
  PluginPackages& plugins = *packages;
  constexpr std::wstring_view kIcon = L"/plugins/icon/";
  // Icon, toast and skip are tested before the generic "/plugins/" branches, because their routes
  // also start with "/plugins/".
  if (StartsWith(route, kIcon) && method == L"GET") {
    plugins.GetIcon(route.substr(kIcon.size()), response.body);
    response.content_type = L"image/png";
    response.status = kOk;
    return true;
  }
  if (StartsWith(route, L"/plugins/toast") && method == L"GET") {
    json::Object answer;
    answer[L"toast"] = plugins.HasNewVersions(2, false);
    AnswerJson(response, json::ToString(answer));
    return true;
  }
  if (StartsWith(route, L"/plugins/skip") && method == L"GET") {
    // Skip answers 200 with an empty body and no content type.
    plugins.HasNewVersions(2, true);
    response.status = kOk;
    return true;
  }
  constexpr std::wstring_view kRestart = L"/plugins/restart/";
  constexpr std::wstring_view kPlugin = L"/plugins/";
  // Restart, install and uninstall fill result, which is answered as JSON below. Any other method
  // on "/plugins/..." is 404. A route that starts with "/plugins" but not "/plugins/" lists the
  // packages.
  json::Object result;
  if (StartsWith(route, kRestart) && method == L"POST") {
    plugins.RestartHost(route.substr(kRestart.size()), result);
  } else if (StartsWith(route, kPlugin) && (method == L"POST" || method == L"PUT")) {
    plugins.Install(route.substr(kPlugin.size()), result, false);
  } else if (StartsWith(route, kPlugin) && method == L"DELETE") {
    plugins.Uninstall(route.substr(kPlugin.size()), result);
  } else if (StartsWith(route, kPlugin)) {
    NotFound();
  } else {
    plugins.HasNewVersions(2, true);
    AnswerJson(response, json::ToString(plugins.GetPlugins(true)));
    return true;
  }
  AnswerJson(response, json::ToString(result));
  return true;
}

// Any failure, such as a missing key or value, yields "", which the page receives as the JSON
// string "".
std::wstring LastUserName() {
  try {
    RegistryKey key;
    key.OpenKey(Platform::HKEY_CURRENT_USER, kProgramKey, Platform::KEY_READ);
    return key.GetStringValue(L"Email");
  } catch (...) {
    return {};
  }
}

// Has is tested first so that indexing never reads an absent member.
bool HasMember(const json::Object& object, std::wstring_view name, json::Kind kind) {
  return object.Has(name) && object[name].kind() == kind;
}

[[noreturn]] void RefuseBundle(std::int32_t status, const wchar_t* reason) {
  Raise(RequestRefusedError(status, std::wstring(L"A bundle was refused: ") + reason));
}

// Characters of one recipient: a text's own, anything else its JSON text's.
std::size_t RecipientLength(const json::ConstElement& recipient) {
  switch (recipient.kind()) {
    case json::Kind::String:
      return recipient.AsString().size();
    case json::Kind::Object:
      return json::ToString(recipient.AsObject()).size();
    case json::Kind::Array:
      return json::ToString(recipient.AsArray()).size();
    default:
      return 0;
  }
}

// Three shapes are accepted: an array counts each element, a string is split at ',' or ';', and
// any other value counts as one recipient. add increments before comparing, so the
// (kMaxRecipients+1)-th recipient fails.
bool RecipientsWithinBounds(const json::ConstElement& recipients) {
  std::size_t count = 0;
  const auto add = [&count](std::size_t length) {
    return ++count <= ClientFilter::kMaxRecipients && length <= ClientFilter::kMaxRecipientLength;
  };
  if (recipients.kind() == json::Kind::Array) {
    const json::Array list = recipients.AsArray();
    for (std::size_t i = 0; i < list.Size(); ++i) {
      if (!add(RecipientLength(list[i])))
        return false;
    }
    return true;
  }
  if (recipients.kind() != json::Kind::String)
    return add(RecipientLength(recipients));
  const std::wstring text = recipients.AsString();
  for (std::size_t start = 0; start < text.size();) {
    // With no separator left, npos is clamped to the size, so the last piece runs to the end and
    // start then passes the size. For example, "a,,b;c" yields "a", "b" and "c"; the empty piece
    // between the commas is skipped by end > start.
    const std::size_t end = std::min(text.find_first_of(L",;", start), text.size());
    if (end > start && !add(end - start))
      return false;
    start = end + 1;
  }
  return true;
}

// Everything of a bundle that the queue and the uploader read, checked before anything is
// queued. Ids name files of the image cache, rows of the queue and lines of the log, and travel
// to the service.
void CheckBundle(const json::Object& bundle) {
  // Missing members and wrong types are 400; sizes are tested only after the shape holds and are
  // 413.
  if (!HasMember(bundle, L"bundle_guid", json::Kind::String) ||
      !HasMember(bundle, L"summary_data", json::Kind::Object) ||
      !HasMember(bundle, L"photos", json::Kind::Array))
    RefuseBundle(kStatusBadRequest, L"a member is missing or of another type.");
  if (!IsGuidText(bundle[L"bundle_guid"].AsString()))
    RefuseBundle(kStatusBadRequest, L"its bundle_guid is not an id.");
  const json::Object summary = bundle[L"summary_data"].AsObject();
  if (!HasMember(summary, L"summary_message", json::Kind::String) ||
      !HasMember(summary, L"photo_count", json::Kind::Number))
    RefuseBundle(kStatusBadRequest, L"a member of summary_data is missing or of another type.");
  // Measured in wide characters of the message.
  if (summary[L"summary_message"].AsString().size() > ClientFilter::kMaxBundleMessage)
    RefuseBundle(kStatusPayloadTooLarge, L"its message is too long.");
  // Recipients are optional and are bounded only when present.
  if (bundle.Has(L"recipients") && !RecipientsWithinBounds(bundle[L"recipients"]))
    RefuseBundle(kStatusPayloadTooLarge, L"too many recipients, or one too long.");
  const json::Array photos = bundle[L"photos"].AsArray();
  // An empty photos array passes. Each element must be an object whose photo_guid is a string
  // accepted by IsValidPhotoId.
  for (std::size_t i = 0; i < photos.Size(); ++i) {
    if (photos[i].kind() != json::Kind::Object)
      RefuseBundle(kStatusBadRequest, L"a photo is not an object.");
    const json::Object photo = photos[i].AsObject();
    if (!HasMember(photo, L"photo_guid", json::Kind::String) ||
        !IsValidPhotoId(photo[L"photo_guid"].AsString()))
      RefuseBundle(kStatusBadRequest, L"a photo_guid is not an id.");
  }
}

void SendBundle(SchemeRequest& request, UserSession& session,
                const std::function<void()>& start_uploading, PageHost& host) {
  // The size is tested before parsing, so an oversized body is never parsed.
  if (request.body_size > ClientFilter::kMaxBundleBytes) {
    QB_LOG(1) << L"A bundle was refused: its " << request.body_size << L" bytes are too many.";
    Fail(kStatusPayloadTooLarge);
  }
  json::Object bundle;
  try {
    // Any standard exception from the parser becomes a 400.
    bundle = json::Parse(request.body.str());
  } catch (const std::exception&) {
    Fail(kStatusBadRequest);
  }
  CheckBundle(bundle);
  // Queued already (by an earlier send, or by one that ran at the same time): the queue has
  // kept the first one and changed nothing.
  if (!session.work_queue().AddBundle(bundle))
    Fail(ClientFilter::kBundleQueuedStatus);
  // Reached only for a newly queued bundle; a duplicate has already been refused.
  start_uploading();
  // The bundle is queued: nothing after this may make the page believe it was not.
  try {
    std::wstring show_status;
    // The window shows unless "showStatus" is stored exactly as "false". Preferences hold the raw
    // JSON body, so a stored JSON false matches, while a missing preference shows the window.
    if (!session.preferences().Get(L"showStatus", show_status) || show_status != L"false") {
      host.ShowStatus();
    }
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't show the status window, e:" << error;
  }
  // Outside the try, because only the status window's failure is absorbed.
  host.RefreshServiceCacheLater(ClientFilter::kRefreshDelayMs);
}

// A cancellation names a bundle as a send does; the queue keeps it and the uploader sends it
// to the service as it came.
void CancelBundle(SchemeRequest& request, UserSession& session,
                  const std::function<void()>& start_uploading) {
  // The same byte bound as a send.
  if (request.body_size > ClientFilter::kMaxBundleBytes) {
    QB_LOG(1) << L"A cancellation was refused: its " << request.body_size
              << L" bytes are too many.";
    Fail(kStatusPayloadTooLarge);
  }
  json::Object cancel;
  try {
    cancel = json::Parse(request.body.str());
  } catch (const std::exception&) {
    Fail(kStatusBadRequest);
  }
  if (!HasMember(cancel, L"bundle_guid", json::Kind::String) ||
      !IsGuidText(cancel[L"bundle_guid"].AsString())) {
    QB_LOG(1) << L"A cancellation was refused: its bundle_guid is not an id.";
    Fail(kStatusBadRequest);
  }
  // Only bundle_guid is checked; the rest of the parsed object is queued as it is.
  session.work_queue().AddCancelBundle(cancel);
  start_uploading();
}

// The contact importer's answer to one command; a run that could not start, answered nothing,
// or was stopped at its time or size limit answers as a failed importer does.
std::wstring RunContactImporter(const Environment& environment, const wchar_t* command,
                                const std::wstring& input) {
  // The importer is given the command as its argument and input, and its output is collected.
  // cut_short reports whether the time or output limit stopped it.
  std::wstring output;
  bool cut_short = false;
  Win32::CreateProcessWithPipes(FromPath(environment.configuration().contact_importer_path()),
                                {command}, input, output, ClientFilter::kImporterTimeLimit,
                                ClientFilter::kImporterOutputLimit, &cut_short);
  if (cut_short) {
    QB_LOG(1) << L"The contact importer was stopped at its time or size limit: " << command;
    return ClientFilter::kImporterFailure;
  }
  // An empty output is turned into the failure answer, so the page never gets an empty body from
  // the importer.
  if (output.empty()) {
    QB_LOG(1) << L"The contact importer answered nothing: " << command;
    return ClientFilter::kImporterFailure;
  }
  return output;
}

using ImporterFunction = std::function<std::wstring(const wchar_t* command, const std::wstring&)>;

// For example, "/thumbnails/abc.png" gives photo "abc.png", id "abc", and a type taken from the
// route's extension. A name without a dot is used whole as the id.
void Thumbnail(const std::wstring& route, UserSession& session, SchemeResponse& response) {
  const std::wstring photo = route.substr(route.rfind(L'/') + 1);
  const std::size_t point = photo.rfind(L'.');
  const std::wstring id = point == std::wstring::npos ? photo : photo.substr(0, point);
  const std::wstring type = GetMimeType(route);
  // Only the cache's own copy, by a checked id: the request names no file.
  const std::wstring file = session.LoadImage(id);
  SaveScaledImage(file, ClientFilter::kThumbnailWidth, ClientFilter::kThumbnailHeight, type,
                  response.body);
  response.content_type = type;
  response.status = kOk;
}

// GET answers the stored text as JSON, or 404 when none is stored. POST and PUT require a
// Content-Type equal to "application/json" exactly, so one with parameters is refused with 400,
// and they store the body unparsed. DELETE answers 200 whether or not the preference existed.
void PreferenceRoute(const std::wstring& id, SchemeRequest& request, UserSession& session,
                     SchemeResponse& response) {
  const std::wstring& method = request.method;
  PreferencesTable& preferences = session.preferences();
  if (method == L"GET") {
    std::wstring value;
    if (!preferences.Get(id, value))
      NotFound();
    AnswerText(response, value, kJsonType);
  } else if (method == L"POST" || method == L"PUT") {
    const auto type = request.headers.find(L"Content-Type");
    if (type == request.headers.end() || type->second != kJsonType)
      Fail(kStatusBadRequest);
    preferences.Set(id, FromUtf8(request.body.str()));
    response.status = kOk;
  } else if (method == L"DELETE") {
    preferences.Remove(id);
    response.status = kOk;
  } else {
    NotFound();
  }
}

// The routes of a signed-in user.
void SignedInRoute(const std::wstring& route, SchemeRequest& request, UserSession& session,
                   const std::function<void()>& start_uploading, PageHost& host,
                   const ImporterFunction& run_importer, SchemeResponse& response) {
  const std::wstring& method = request.method;
  const bool get = method == L"GET";
  // Status 200 is set only after the handler returns; each refusal is raised before it.
  if (route == L"/bundle/cancel" && method == L"POST") {
    CancelBundle(request, session, start_uploading);
    response.status = kOk;
  } else if (route == L"/bundle/send" && method == L"POST") {
    SendBundle(request, session, start_uploading, host);
    response.status = kOk;
  } else if (route == L"/external_contacts" && get) {
    std::wstring sources;
    // With no stored sources, an empty list is answered and the importer is not started.
    if (!session.preferences().Get(L"contact_sources", sources))
      AnswerJson(response, L"[]");
    else
      AnswerJson(response, run_importer(L"load", sources));
  } else if (route == L"/external_contact_providers" && get) {
    AnswerJson(response, run_importer(L"list", L""));
  } else if (constexpr std::wstring_view kProvider = L"/external_contact_providers/";
             StartsWith(route, kProvider) && method == L"POST") {
    // The provider name after the prefix is the importer's input. The answer goes out as text with
    // no content type, and the failure answer keeps its body but gets kImporterFailedStatus
    // instead of 200.
    const std::wstring answer = run_importer(L"initialize", route.substr(kProvider.size()));
    AnswerText(response, answer, nullptr);
    if (answer == ClientFilter::kImporterFailure)
      response.status = ClientFilter::kImporterFailedStatus;
  } else if (constexpr std::wstring_view kPreferences = L"/preferences/";
             StartsWith(route, kPreferences)) {
    PreferenceRoute(route.substr(kPreferences.size()), request, session, response);
  } else if (route == L"/profile/username" && get) {
    AnswerJson(response, JsonString(session.email()));
  } else if (route == L"/profile/displayname" && get) {
    AnswerJson(response, JsonString(session.name()));
  } else if (route == L"/status_counts" && get) {
    json::Array bundles;
    session.work_queue().GetBundles(bundles);
    AnswerJson(response, json::ToString(bundles));
  } else if (StartsWith(route, L"/thumbnails/") && get) {
    Thumbnail(route, session, response);
  } else {
    NotFound();
  }
}

}  // namespace

// A caller that finds a run in progress waits for it. If that run had the same command and input,
// the caller takes its answer or its failure without running again; otherwise it loops and runs
// its own once none is running. The shared record keeps a finished run's result readable by
// waiters after running_ is cleared.
class ClientFilter::ImporterRuns {
 public:
  std::wstring Run(const Environment& environment, const wchar_t* command,
                   const std::wstring& input) {
    std::unique_lock<std::mutex> hold(lock_);
    // A loop, because after waking another waiter may already have started the next run.
    while (running_) {
      const std::shared_ptr<Current> running = running_;
      QB_LOG(3) << L"The contact importer is running " << running->command << L"; " << command
                << L" waits for it";
      // The wait is on the captured run's done flag, so this waiter wakes when that run ends even
      // if a newer run has begun.
      ended_.wait(hold, [&] { return running->done; });
      if (running->command == command && running->input == input) {
        if (running->failure)
          std::rethrow_exception(running->failure);
        return running->answer;
      }
    }
    const auto current = std::make_shared<Current>();
    current->command = command;
    current->input = input;
    running_ = current;
    // The mutex is released during the importer's run so that other callers can wait rather than
    // block on the lock for up to the time limit.
    hold.unlock();
    try {
      current->answer = RunContactImporter(environment, command, input);
    } catch (...) {
      // The failure is kept so that waiters with the same command and input rethrow the same
      // exception.
      current->failure = std::current_exception();
    }
    hold.lock();
    current->done = true;
    // Cleared under the lock before notifying, so woken waiters see no run unless one of them
    // claims the next.
    running_.reset();
    ended_.notify_all();
    if (current->failure)
      std::rethrow_exception(current->failure);
    return current->answer;
  }

 private:
  // Written by its runner and read by waiters only after done is true, all under the mutex.
  struct Current {
    std::wstring command;
    std::wstring input;
    bool done = false;
    std::wstring answer;
    std::exception_ptr failure;
  };

  std::mutex lock_;
  std::condition_variable ended_;
  std::shared_ptr<Current> running_;
};

// An empty start_uploading is replaced by a call to the host's StartUploading; the lambda holds
// its own copy of the host pointer.
ClientFilter::ClientFilter(Environment environment, std::shared_ptr<PageHost> host,
                           StartUploadingFunction start_uploading)
    : environment_(std::move(environment)),
      host_(std::move(host)),
      start_uploading_(start_uploading ? std::move(start_uploading)
                                       : [host = host_] { host->StartUploading(); }),
      importer_runs_(std::make_unique<ImporterRuns>()) {}

ClientFilter::~ClientFilter() = default;

// False lets other handlers take paths outside the prefix; true means the response is filled.
// Refusals leave as raised errors.
bool ClientFilter::operator()(SchemeRequest& request, SchemeResponse& response) {
  const std::wstring& path = request.url.path;
  if (!StartsWith(path, kPrefix))
    return false;
  // For example, "/client/credentials" gives "/credentials".
  const std::wstring route = path.substr(kPrefix.size() - 1);
  const std::wstring& method = request.method;

  // Handled before the host's session is fetched, so it works while signed out. Methods other than
  // POST and DELETE raise 404 before the status is set.
  if (route == L"/credentials") {
    if (method == L"POST")
      SignIn(request, environment_, *host_);
    else if (method == L"DELETE")
      host_->SignOut();
    else
      NotFound();
    response.status = kOk;
    return true;
  }
  // One look at the program for the whole request; a sign-out meanwhile ends the session only
  // after it.
  const std::shared_ptr<PluginPackages> plugins = host_->Plugins();
  const std::shared_ptr<UserSession> session = host_->Session();
  // Plug-in, version and last-user-name routes need no session.
  if (PluginRoute(route, method, plugins.get(), response))
    return true;
  if (route == L"/profile/version" && method == L"GET") {
    AnswerJson(response, JsonString(kProductVersion));
    return true;
  }
  if (route == L"/profile/last_username" && method == L"GET") {
    AnswerJson(response, JsonString(LastUserName()));
    return true;
  }

  // Signed out, every remaining route, valid or not, is 404.
  if (!session)
    NotFound();
  SignedInRoute(
      route, request, *session, start_uploading_, *host_,
      [this](const wchar_t* command, const std::wstring& input) {
        // Every request of this filter shares one ImporterRuns, so concurrent importer requests
        // are serialized.
        return importer_runs_->Run(environment_, command, input);
      },
      response);
  return true;
}

// Sends the email, password, client id and client info to the service's verify path and returns
// its JSON. SignIn reads user_token from it, and service errors propagate to SignIn's catch.
json::Object VerifyIdentity(const std::wstring& email, const std::wstring& password,
                            const Environment& environment) {
  json::Object params;
  params[L"email"] = email;
  params[L"password"] = password;
  params[L"client_id"] = System::client_id();
  params[L"client_info"] = System::client_info();
  return GetServiceJsonWithParams(Internet::CrackUrl(environment.configuration().service_url() +
                                                     ServiceProtocol::kUserVerifyPath),
                                  params, environment.http_sessions());
}

}  // namespace Quillbeacon
