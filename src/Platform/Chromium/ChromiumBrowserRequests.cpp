// Serving the program's requests: the browser's requests paused for "http://client", the
// threads that serve them through the registered scheme handlers, the error pages of failed
// documents, and the answers to authentication.
#include <map>

#include "LibCommon/Base64.h"
#include "LibCommon/DebugLog.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Chromium/ChromiumBrowserImpl.h"

namespace Quillbeacon::Platform {

using namespace chromium;

namespace {

constexpr const char* kClientUrl = "http://client/";
// The path under "http://client" where pages call natives.
constexpr const char* kNativePath = "http://client/.qb-native";
// How a status the browser does not take reaches a page (see the bridge).
constexpr const char* kTransportHeader = "X-Quillbeacon-Status";
constexpr int kTransportCarrier = 502;

// The method, URL and headers of a request as the DevTools protocol describes it; members of
// the wrong type are left out.
BrowserRequest RequestFromDevTools(const Json& request, bool with_body = false) {
  BrowserRequest browser_request;
  browser_request.method = Wide(StringMember(request, "method"));
  browser_request.url = Wide(StringMember(request, "url"));
  if (const Json* headers = Member(request, "headers");
      headers != nullptr && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (it.value().is_string()) {
        browser_request.headers.emplace_back(Wide(it.key()), Wide(it.value().get<std::string>()));
      }
    }
  }
  if (const Json* entries = Member(request, "postDataEntries");
      with_body && entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries)
      browser_request.post_data.push_back(DecodeBase64(StringMember(entry, "bytes")));
  }
  return browser_request;
}

}  // namespace

namespace chromium {

// A page of another origin asked. The browser names the asking page's origin in every request
// but a GET or HEAD that needs no permission (those are judged by the frame that asked).
bool FromOtherOrigin(const Json& request) {
  const Json* headers = Member(request, "headers");
  if (headers == nullptr || !headers->is_object())
    return false;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    if (AsciiEqualNoCase(it.key(), "Origin"))
      return !it.value().is_string() || it.value().get<std::string>() != kClientOrigin;
  }
  return false;
}

std::string Header(const Json& request, const char* name) {
  if (const Json* headers = Member(request, "headers");
      headers != nullptr && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (AsciiEqualNoCase(it.key(), name))
        return it.value().is_string() ? it.value().get<std::string>() : "null";
    }
  }
  return {};
}

std::string OriginOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0)
    return "null";
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

bool IsClientUrl(const std::string& url) {
  return url.rfind(kClientUrl, 0) == 0;
}

std::string WithoutFragment(const std::string& url) {
  return url.substr(0, url.find('#'));
}

int NetErrorCode(const std::string& text) {
  static const std::map<std::string, int> codes = {
      {"net::ERR_FAILED", -2},
      {"net::ERR_ABORTED", -3},
      {"net::ERR_FILE_NOT_FOUND", -6},
      {"net::ERR_TIMED_OUT", -7},
      {"net::ERR_ACCESS_DENIED", -10},
      {"net::ERR_CONNECTION_CLOSED", -100},
      {"net::ERR_CONNECTION_RESET", -101},
      {"net::ERR_CONNECTION_REFUSED", -102},
      {"net::ERR_CONNECTION_FAILED", -104},
      {"net::ERR_NAME_NOT_RESOLVED", -105},
      {"net::ERR_INTERNET_DISCONNECTED", -106},
      {"net::ERR_ADDRESS_UNREACHABLE", -109},
      {"net::ERR_BLOCKED_BY_CLIENT", -20},
      {"net::ERR_INVALID_URL", -300},
      {"net::ERR_UNSAFE_PORT", -312},
      {"net::ERR_INVALID_RESPONSE", -320},
      {"net::ERR_EMPTY_RESPONSE", -324},
  };
  auto found = codes.find(text);
  return found != codes.end() ? found->second : -2;
}

}  // namespace chromium

void ChromiumBrowserRuntime::Impl::OnRequestPaused(Json params, bool cut) {
  const std::string request_id = StringMember(params, "requestId");
  Json* request = params.contains("request") ? &params["request"] : nullptr;
  if (request == nullptr || !request->is_object() || request_id.empty())
    return;
  request->erase("postData");  // the same bytes as postDataEntries, lossy on binary ones
  const std::string url = StringMember(*request, "url");
  std::weak_ptr<Impl> self = weak_from_this();
  if (Member(params, "responseErrorReason") != nullptr) {
    Post([self, params = std::move(params)] {
      if (std::shared_ptr<Impl> impl = self.lock())
        impl->OnDocumentFailed(params);
    });
    return;
  }
  if (Member(params, "responseStatusCode") != nullptr) {
    // A page that arrived: its status reaches the window's load end, which comes later.
    Post([self, frame = StringMember(params, "frameId"),
          code = IntMember(params, "responseStatusCode")] {
      std::shared_ptr<Impl> impl = self.lock();
      if (!impl)
        return;
      if (auto host = impl->hosts_.find(frame); host != impl->hosts_.end())
        host->second->status_ = code;
    });
    Send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  // A navigation of a window's main frame.
  bool navigation = false;
  if (StringMember(params, "resourceType") == "Document" && !cut) {
    std::lock_guard<std::mutex> hold(lock_);
    navigation = window_frames_.count(StringMember(params, "frameId")) != 0;
  }
  const bool document = StringMember(params, "resourceType") == "Document";
  if (!IsClientUrl(url)) {
    // Another origin's request goes on as it is, unless it is a window's navigation (its
    // client decides) or a request to an observed origin (its client sees it first). One too
    // long to keep goes on unseen (its frame is named after its body).
    if (cut || (!navigation && !Observed(url))) {
      Send("Fetch.continueRequest", {{"requestId", request_id}});
      return;
    }
    Starter starter;
    {
      std::lock_guard<std::mutex> hold(lock_);
      starter = JudgeStarter(params);
    }
    Post([self, params = std::move(params), starter = std::move(starter)] {
      if (std::shared_ptr<Impl> impl = self.lock())
        impl->OnResourceLoad(params, starter);
    });
  } else if (url.rfind(kNativePath, 0) == 0) {
    if (cut) {
      Fulfill(request_id, 413, {}, {});
      return;
    }
    Post([self, params = std::move(params)] {
      if (std::shared_ptr<Impl> impl = self.lock())
        impl->AnswerNative(params);
    });
  } else {
    bool queued = false;
    PausedRequest paused;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (dead_ || stopped_)
        return;
      // Judged as it arrives: what the frame shows by the time a thread is free may be
      // another page's.
      const bool from_client_page = !cut && StartedByProgram(params);
      if (document)
        navigations_[StringMember(params, "frameId")] = request_id;
      paused = {std::move(params), from_client_page, cut};
      // A window's navigation goes to its client first.
      if (!navigation)
        queued = Queue(std::move(paused));
    }
    if (navigation) {
      Post([self, paused = std::move(paused)]() mutable {
        if (std::shared_ptr<Impl> impl = self.lock())
          impl->OnClientNavigation(std::move(paused));
      });
      return;
    }
    if (!queued)
      Fulfill(request_id, 503, {}, {});
  }
}

void ChromiumBrowserRuntime::Impl::OnClientNavigation(PausedRequest paused) {
  if (!Browse(paused.params))
    return;
  const std::string request_id = StringMember(paused.params, "requestId");
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (dead_ || stopped_)
      return;
    queued = Queue(std::move(paused));
  }
  if (!queued)
    Fulfill(request_id, 503, {}, {});
}

bool ChromiumBrowserRuntime::Impl::Browse(const Json& params) {
  auto found = hosts_.find(StringMember(params, "frameId"));
  if (found == hosts_.end() || found->second->closed_ || !found->second->client_)
    return true;
  const std::shared_ptr<Host> host = found->second;
  const Json& request = MemberOrNull(params, "request");
  const BrowserRequest browser_request = RequestFromDevTools(request, true);
  // The browser does not say how a navigation came about: a POST is a form sent, whichever
  // way the page sent it.
  const BrowserNavType type =
      browser_request.method == L"POST" ? NAVTYPE_FORMSUBMITTED : NAVTYPE_OTHER;
  const bool redirect = Member(params, "redirectedRequestId") != nullptr;
  if (host->client_->HandleBeforeBrowse(host, host->GetMainFrame(), browser_request, type,
                                        redirect) != RV_HANDLED) {
    return true;
  }
  // The page stays as it was (its script state too); a navigation the client started instead
  // has replaced this one already.
  Send("Fetch.failRequest",
       {{"requestId", StringMember(params, "requestId")}, {"errorReason", "Aborted"}});
  return false;
}

// Under lock_. Whether the program's own pages, or the program, started the request: no other
// origin is named in its Origin header; a navigation (which names none when it is a GET) only
// when the program started it; anything else only from a frame that shows a page of ours.
bool ChromiumBrowserRuntime::Impl::StartedByProgram(const Json& params) {
  const Json& request = MemberOrNull(params, "request");
  if (FromOtherOrigin(request))
    return false;
  const std::string frame = StringMember(params, "frameId");
  if (StringMember(params, "resourceType") == "Document")
    return JudgeStarter(params).program;
  return !ClientPageOf(frame).empty();
}

std::string ChromiumBrowserRuntime::Impl::ClientPageOf(const std::string& frame) const {
  std::string page = frame;
  if (auto inner = client_subframes_.find(frame); inner != client_subframes_.end())
    page = inner->second;
  auto shown = client_frames_.find(page);
  return shown != client_frames_.end() && shown->second ? page : std::string();
}

void ChromiumBrowserRuntime::Impl::NoteFrame(const Json& frame) {
  const std::string id = StringMember(frame, "id");
  const bool ours = IsClientPageUrl(Wide(StringMember(frame, "url")));
  const Json* parent = Member(frame, "parentId");
  if (parent == nullptr) {
    client_frames_[id] = ours;
    return;
  }
  // A frame of ours inside a page of ours is that page's own; any other is a stranger, also
  // one that showed a page of ours before.
  const std::string page =
      ours && parent->is_string() ? ClientPageOf(parent->get<std::string>()) : std::string();
  // Bounded like the other frame maps: a frame beyond it is nobody's.
  if (page.empty())
    client_subframes_.erase(id);
  else if (client_subframes_.size() < options_.max_frames || client_subframes_.count(id) != 0)
    client_subframes_[id] = page;
}

// Under lock_. Who started a request: the program (its own navigation, or one that a page of
// ours asked for by opening a window), else the page that asked, by the origin its Origin
// header names. A navigation that the server of the one before redirected is that server's;
// any other is the page's that the browser names as its referrer, never the one its frame
// shows (a page elsewhere may navigate a window of ours). Any other request is the document's
// of the frame it came from. A frame the browser did not tell of is nobody's ("null"), and so
// is a navigation whose start the browser does not tell.
ChromiumBrowserRuntime::Impl::Starter ChromiumBrowserRuntime::Impl::JudgeStarter(
    const Json& params) {
  Starter starter;
  const Json& request = MemberOrNull(params, "request");
  const std::string frame = StringMember(params, "frameId");
  const std::string url = StringMember(request, "url");
  if (StringMember(params, "resourceType") == "Document") {
    auto started = program_navigations_.find(frame);
    if (started != program_navigations_.end() && started->second.url == WithoutFragment(url)) {
      starter.program = true;
      starter.initiator = std::move(started->second.initiator);
      starter.headers = std::move(started->second.headers);
      program_navigations_.erase(started);
      return starter;
    }
    starter.initiator = "null";
    auto before = documents_.find(frame);
    if (const std::string redirected = StringMember(params, "redirectedRequestId");
        !redirected.empty()) {
      if (before != documents_.end() && before->second.first == redirected)
        starter.initiator = OriginOf(before->second.second);
    } else if (const std::string origin = Header(request, "Origin"); !origin.empty()) {
      starter.initiator = origin;
    } else if (const std::string referrer = Header(request, "Referer"); !referrer.empty()) {
      starter.initiator = OriginOf(referrer);
    }
    // Bounded like the frame maps: a redirect in a frame beyond it is nobody's.
    if (before != documents_.end())
      before->second = {StringMember(params, "requestId"), url};
    else if (documents_.size() < options_.max_frames)
      documents_[frame] = {StringMember(params, "requestId"), url};
    return starter;
  }
  if (const std::string origin = Header(request, "Origin"); !origin.empty()) {
    starter.initiator = origin;
    return starter;
  }
  auto origin = frame_origins_.find(frame);
  starter.initiator = origin != frame_origins_.end() ? origin->second : "null";
  return starter;
}

bool ChromiumBrowserRuntime::Impl::Observed(const std::string& url) const {
  for (const std::wstring& observed : options_.observed_origins) {
    const std::string origin = Utf8(observed);
    // The browser writes a URL's scheme and host in lower case.
    if (url.size() > origin.size() && url[origin.size()] == '/' &&
        AsciiEqualNoCase(url.substr(0, origin.size()), origin)) {
      return true;
    }
  }
  return false;
}

// Under lock_. A thread is started while none is free, up to the bound. False when there is
// no thread at all and none can start: the request is not queued.
bool ChromiumBrowserRuntime::Impl::Queue(PausedRequest request) {
  queued_.push_back(std::move(request));
  if (idle_workers_ >= queued_.size() || workers_.size() >= options_.request_threads) {
    queue_changed_.notify_one();
    return true;
  }
  try {
    // Room first: a worker that started must be kept, or its destruction would wait for it
    // under the lock it waits for.
    workers_.reserve(workers_.size() + 1);
    auto worker = std::make_unique<Thread>();
    auto work = [this] { Work(); };
    if (options_.start_request_thread)
      options_.start_request_thread(*worker, work);
    else
      worker->Begin(work);
    workers_.push_back(std::move(worker));
  } catch (const Exception& error) {
    QB_LOG(1) << L"Couldn't start a thread for the pages' requests, e:" << error;
    if (workers_.empty()) {
      queued_.pop_back();
      return false;
    }
  }
  return true;
}

void ChromiumBrowserRuntime::Impl::Work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_workers_;
    queue_changed_.wait(hold, [&] { return stopped_ || !queued_.empty(); });
    --idle_workers_;
    if (stopped_)
      return;
    PausedRequest request = std::move(queued_.front());
    queued_.pop_front();
    hold.unlock();
    try {
      ServeClientRequest(std::move(request));
    } catch (const std::exception& error) {
      QB_LOG(1) << L"A page's request failed, e:" << error;
    }
    hold.lock();
  }
}

void ChromiumBrowserRuntime::Impl::ServeClientRequest(PausedRequest paused) {
  const Json& params = paused.params;
  const std::string request_id = StringMember(params, "requestId");
  if (StringMember(params, "resourceType") == "Document") {
    // The browser dropped a navigation that another one in its frame superseded: its request
    // is never served.
    bool superseded = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto newest = navigations_.find(StringMember(params, "frameId"));
      superseded = newest != navigations_.end() && newest->second != request_id;
      if (newest != navigations_.end() && !superseded)
        navigations_.erase(newest);
    }
    if (superseded) {
      Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}});
      return;
    }
  }
  const Json& request = MemberOrNull(params, "request");
  // A body that the program's pages may have sent, too long to keep. One from a page
  // elsewhere goes on without it, as a request that is not theirs.
  if (paused.cut && !FromOtherOrigin(request)) {
    Fulfill(request_id, 413, {}, {});
    return;
  }
  BrowserRequest browser_request = RequestFromDevTools(request);
  browser_request.from_client_page = paused.from_client_page;
  std::size_t body_size = 0;
  if (const Json* entries = Member(request, "postDataEntries");
      entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries) {
      browser_request.post_data.push_back(DecodeBase64(StringMember(entry, "bytes")));
      body_size += browser_request.post_data.back().size();
    }
  }
  if (body_size > options_.max_request_body) {
    Fulfill(request_id, 413, {}, {});
    return;
  }
  const std::string document_frame = StringMember(params, "resourceType") == "Document"
                                         ? StringMember(params, "frameId")
                                         : std::string();
  paused.params = Json();  // the body is in the request now
  std::shared_ptr<BrowserSchemeHandlerFactory> factory;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = schemes_.find({L"http", L"client"});
    if (found != schemes_.end())
      factory = found->second;
  }
  std::shared_ptr<BrowserSchemeHandler> handler =
      factory ? factory->Create(L"http", L"client") : nullptr;
  if (!handler) {
    Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return;
  }
  std::wstring redirect;
  BrowserResponse response;
  std::int64_t length = -1;
  std::string body;
  try {
    if (!handler->ProcessRequest(browser_request, redirect, response, length)) {
      handler->Cancel();
      Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
      return;
    }
    std::vector<char> buffer(32768);
    int read = 0;
    while (handler->ReadResponse(buffer.data(), static_cast<int>(buffer.size()), read)) {
      if (read < 0 || read > static_cast<int>(buffer.size()))
        break;
      body.append(buffer.data(), static_cast<std::size_t>(read));
    }
  } catch (...) {
    Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    return;
  }
  if (!document_frame.empty()) {
    std::weak_ptr<Impl> self = weak_from_this();
    Post([self, frame = document_frame, code = response.status] {
      std::shared_ptr<Impl> impl = self.lock();
      if (!impl)
        return;
      if (auto host = impl->hosts_.find(frame); host != impl->hosts_.end())
        host->second->status_ = code;
    });
  }
  Fulfill(request_id, response.status, response.mime_type, body);
}

void ChromiumBrowserRuntime::Impl::Fulfill(const std::string& request_id, int status,
                                           const std::wstring& mime_type, const std::string& body) {
  Json headers = Json::array();
  if (!mime_type.empty())
    headers.push_back({{"name", "Content-Type"}, {"value", Utf8(mime_type)}});
  headers.push_back({{"name", "Cache-Control"}, {"value", "no-store"}});
  // The browser takes statuses up to 599 only. A transport code (the service could not be
  // reached, or gave no answer) travels as the gateway error with the code beside it, and
  // the bridge hands the page the code as the status: never a failed request.
  int code = status >= 100 && status <= 999 ? status : 500;
  if (code > 599) {
    headers.push_back({{"name", kTransportHeader}, {"value", std::to_string(code)}});
    code = kTransportCarrier;
  }
  // A paused request must be answered: one the browser will not take is failed instead.
  std::weak_ptr<Impl> self = weak_from_this();
  const int id = Expect([self, request_id](const Json& answer) {
    std::shared_ptr<Impl> impl = self.lock();
    if (impl && Member(answer, "error") != nullptr) {
      QB_LOG(2) << L"Browser refused an answer: "
                << Wide(StringMember(MemberOrNull(answer, "error"), "message"));
      impl->Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Failed"}});
    }
  });
  if (id == 0)
    return;
  const Json message = {
      {"id", id},
      {"method", "Fetch.fulfillRequest"},
      {"params",
       {{"requestId", request_id}, {"responseCode", code}, {"responseHeaders", headers}}}};
  // The body is written into the text as it is encoded, not through the JSON writer: an answer
  // may be long, and base64 needs no escaping.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.resize(text.size() - 2);  // the ends of the params and of the message
  text.reserve(text.size() + body.size() / 3 * 4 + 16);
  text += R"(,"body":")";
  AppendBase64(body, text);
  text += "\"}}";
  WriteMessage(text);
}

void ChromiumBrowserRuntime::Impl::OnDocumentFailed(const Json& params) {
  static const std::map<std::string, int> codes = {
      {"Failed", -2},
      {"TimedOut", -7},
      {"AccessDenied", -10},
      {"ConnectionClosed", -100},
      {"ConnectionReset", -101},
      {"ConnectionRefused", -102},
      {"ConnectionAborted", -103},
      {"ConnectionFailed", -104},
      {"NameNotResolved", -105},
      {"InternetDisconnected", -106},
      {"AddressUnreachable", -109},
      {"BlockedByClient", -20},
      {"BlockedByResponse", -27},
  };
  const std::string request_id = StringMember(params, "requestId");
  const std::string reason = StringMember(params, "responseErrorReason");
  auto host = hosts_.find(StringMember(params, "frameId"));
  // A navigation given up for another ("Aborted") is no error; a frame inside a page keeps
  // the browser's own text.
  if (reason == "Aborted" || host == hosts_.end() || host->second->closed_ ||
      !host->second->client_) {
    Send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  const std::shared_ptr<Host> shown = host->second;
  const auto code = codes.find(reason);
  const std::wstring url = Wide(StringMember(MemberOrNull(params, "request"), "url"));
  std::wstring page;
  shown->reported_error_ = url;
  if (shown->client_->HandleLoadError(shown, shown->GetMainFrame(),
                                      code != codes.end() ? code->second : -2, url,
                                      page) != RV_HANDLED) {
    Send("Fetch.continueRequest", {{"requestId", request_id}});
    return;
  }
  Fulfill(request_id, 200, L"text/html; charset=utf-8", Utf8(page));
}

// Every challenge of a window's frame goes to the window's client; the browser's own sign-in
// dialog shows only when the client leaves it to the browser. A request of no window's, or one
// the client answers with no credentials, is refused them (the answer's page shows).
void ChromiumBrowserRuntime::Impl::OnAuthRequired(const Json& params) {
  const std::string request_id = StringMember(params, "requestId");
  const Json& challenge = MemberOrNull(params, "authChallenge");
  Json response = {{"response", "CancelAuth"}};
  const std::shared_ptr<Host> host = HostOfFrame(StringMember(params, "frameId"));
  std::wstring username, password;
  if (host && host->client_ && !host->closed_) {
    response = {{"response", "Default"}};
    if (host->client_->HandleAuthenticationRequest(
            host, StringMember(challenge, "source") == "Proxy",
            Wide(StringMember(challenge, "origin")), Wide(StringMember(challenge, "realm")),
            Wide(StringMember(challenge, "scheme")), username, password) == RV_HANDLED) {
      response = username.empty() && password.empty() ? Json{{"response", "CancelAuth"}}
                                                      : Json{{"response", "ProvideCredentials"},
                                                             {"username", Utf8(username)},
                                                             {"password", Utf8(password)}};
    }
  }
  Send("Fetch.continueWithAuth", {{"requestId", request_id}, {"authChallengeResponse", response}});
}

std::shared_ptr<ChromiumBrowserRuntime::Impl::Host> ChromiumBrowserRuntime::Impl::HostOfFrame(
    const std::string& frame) {
  if (auto found = hosts_.find(frame); found != hosts_.end())
    return found->second;
  std::string session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto known = frame_sessions_.find(frame);
    if (known == frame_sessions_.end())
      return nullptr;
    session = known->second;
  }
  for (const auto& [target, host] : hosts_) {
    if (host->session_ == session)
      return host;
  }
  return nullptr;
}

// A window's navigation, or a request to an observed origin: the client decides the one, and
// sees the other (and may add headers) before it leaves.
void ChromiumBrowserRuntime::Impl::OnResourceLoad(const Json& params, const Starter& starter) {
  if (StringMember(params, "resourceType") == "Document" && !Browse(params))
    return;
  const std::string request_id = StringMember(params, "requestId");
  const Json& request = MemberOrNull(params, "request");
  BrowserRequest browser_request = RequestFromDevTools(request, true);
  browser_request.initiator = Wide(starter.initiator);
  browser_request.from_client_page = starter.program || starter.initiator == kClientOrigin;
  const std::vector<std::string> body = browser_request.post_data;
  const std::size_t before = browser_request.headers.size();
  // What the program's own navigation adds.
  for (auto it = starter.headers.begin(); it != starter.headers.end(); ++it) {
    if (it.value().is_string())
      browser_request.headers.emplace_back(Wide(it.key()), Wide(it.value().get<std::string>()));
  }
  const std::shared_ptr<Host> host = HostOfFrame(StringMember(params, "frameId"));
  if (host && host->client_ && !host->closed_ && Observed(StringMember(request, "url")))
    host->client_->HandleBeforeResourceLoad(host, browser_request);
  Json answer = {{"requestId", request_id}};
  if (browser_request.headers.size() != before) {
    Json headers = Json::array();
    for (const auto& [name, value] : browser_request.headers) {
      headers.push_back({{"name", Utf8(name)}, {"value", Utf8(value)}});
    }
    answer["headers"] = headers;
  }
  if (browser_request.post_data != body) {
    std::string joined;
    for (const std::string& element : browser_request.post_data)
      joined += element;
    answer["postData"] = EncodeBase64(joined);
  }
  Send("Fetch.continueRequest", answer);
}

}  // namespace Quillbeacon::Platform
