#include "Quillbeacon/PageInterface/SchemeHandler.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "LibCommon/Exceptions.h"
#include "LibService/ServiceRequest.h"
#include "Platform/Base/Ascii.h"
#include "Quillbeacon/PageInterface/ClientFilter.h"
#include "Quillbeacon/PageInterface/ResourceFilter.h"
#include "Quillbeacon/PageInterface/ServiceFilter.h"

namespace Quillbeacon {
namespace {

// A missing member raises before anything is replaced, so Authorize then leaves the current
// service filter in place.
std::wstring RequiredString(const json::Object& user, const wchar_t* name) {
  if (!user.Has(name))
    Raise(Exception(std::wstring(L"Object member not found: ") + name));
  return user[name].AsString();
}

}  // namespace

std::wstring GetMimeType(const std::wstring& path) {
  static const std::map<std::wstring, std::wstring> types = {
      {L".css", L"text/css"},          {L".htm", L"text/html"},  {L".html", L"text/html"},
      {L".gif", L"image/gif"},         {L".jpg", L"image/jpeg"}, {L".js", L"text/javascript"},
      {L".json", L"application/json"}, {L".png", L"image/png"},
  };
  // Only the last element's extension counts: "/a.b/file" has none and gets octet-stream, while
  // "/img/Logo.PNG" gets image/png.
  const std::size_t slash = path.rfind(L'/');
  const std::wstring last = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::size_t point = last.rfind(L'.');
  if (point != std::wstring::npos) {
    auto found = types.find(Platform::AsciiLowered(last.substr(point)));
    if (found != types.end())
      return found->second;
  }
  return L"application/octet-stream";
}

bool IsProgramPath(std::wstring_view path) {
  for (std::wstring_view prefix : {L"/client/", L"/service/"}) {
    // substr copes with a shorter path; "/CLIENT/x" matches, but "/client" without the slash does
    // not.
    if (Platform::AsciiEqualNoCase(path.substr(0, prefix.size()), prefix))
      return true;
  }
  return false;
}

SchemeHandler::SchemeHandler(const Environment& environment, std::shared_ptr<PageHost> host)
    : service_url_(environment.configuration().service_url()),
      http_sessions_(environment.http_sessions()),
      host_(std::move(host)),
      client_filter_(std::make_shared<ClientFilter>(environment, host_)),
      resource_filter_(std::make_shared<ResourceFilter>()) {
  // Until Authorize, the service filter uses the plain service URL.
  ResetServiceFilter();
}

std::shared_ptr<SchemeHandler::Filter> SchemeHandler::client_filter() const {
  std::lock_guard<std::mutex> hold(lock_);
  return client_filter_;
}

std::shared_ptr<SchemeHandler::Filter> SchemeHandler::resource_filter() const {
  std::lock_guard<std::mutex> hold(lock_);
  return resource_filter_;
}

std::shared_ptr<SchemeHandler::Filter> SchemeHandler::service_filter() const {
  std::lock_guard<std::mutex> hold(lock_);
  return service_filter_;
}

void SchemeHandler::SetServiceFilter(std::shared_ptr<Filter> filter) {
  std::shared_ptr<Filter> previous;  // let go of outside the lock: its end may take a while
  std::lock_guard<std::mutex> hold(lock_);
  previous = std::exchange(service_filter_, std::move(filter));
}

void SchemeHandler::ResetServiceFilter() {
  SetServiceFilter(
      std::make_shared<ServiceFilter>(Internet::CrackUrl(service_url_), http_sessions_, host_));
}

void SchemeHandler::Authorize(const json::Object& user) {
  // The new filter's URL carries the user's e-mail and token; requests already running keep the
  // filter they took.
  SetServiceFilter(std::make_shared<ServiceFilter>(
      MakeCredentialedUrl(service_url_, RequiredString(user, L"email"),
                          RequiredString(user, L"token")),
      http_sessions_, host_));
}

SchemeHandler::TaskHandler::TaskHandler(std::shared_ptr<Filter> service_filter,
                                        std::shared_ptr<Filter> client_filter,
                                        std::shared_ptr<Filter> resource_filter)
    : service_filter_(std::move(service_filter)),
      client_filter_(std::move(client_filter)),
      resource_filter_(std::move(resource_filter)) {}

bool SchemeHandler::TaskHandler::ProcessRequest(const Platform::BrowserRequest& browser_request,
                                                std::wstring&,
                                                Platform::BrowserResponse& browser_response,
                                                std::int64_t& response_length) {
  // Cleared first, so a request that fails or is refused has no body to read.
  remaining_ = 0;
  try {
    Internet::Url url = Internet::CrackUrl(browser_request.url);
    response_ = std::make_unique<Response>();
    // The program's state, actions and the signed-in service are for its own pages only; a
    // page elsewhere still gets the packaged resources.
    if (!browser_request.from_client_page && IsProgramPath(url.path)) {
      browser_response.status = 403;
      return true;
    }
    Request request;
    request.method = browser_request.method;
    request.url = std::move(url);
    for (const auto& [name, value] : browser_request.headers) {
      request.headers.emplace(name, value);  // the first of a repeated name stays
    }
    for (const std::string& element : browser_request.post_data) {
      request.body.write(element.data(), static_cast<std::streamsize>(element.size()));
    }
    request.body_size = request.body.view().size();

    bool answered = false;
    // The service filter goes first, then the client's routes, then the resources; the first
    // filter that returns true answers, and a null filter is passed over.
    for (const std::shared_ptr<Filter>& filter :
         {service_filter_, client_filter_, resource_filter_}) {
      if (filter && (*filter)(request, *response_)) {
        answered = true;
        break;
      }
    }
    // No filter took the path, so the answer is 404 with an empty body.
    if (!answered) {
      browser_response.status = 404;
      return true;
    }
    if (!response_->content_type.empty())
      browser_response.mime_type = response_->content_type;
    browser_response.status = response_->status;
    const std::uint64_t size = response_->body.view().size();
    // Rewinds the read position so that ReadResponse starts from the first byte.
    response_->body.seekg(0);
    response_length = static_cast<std::int64_t>(size);
    remaining_ = size;
  } catch (const RequestRefusedError& refusal) {
    browser_response.status = refusal.status();
    browser_response.mime_type.clear();
  } catch (...) {
    // Anything a filter throws ends the request, never the runtime's thread.
    browser_response.status = 500;
    browser_response.mime_type.clear();
  }
  return true;
}

bool SchemeHandler::TaskHandler::ReadResponse(void* buffer, int bytes_to_read, int& bytes_read) {
  bytes_read = 0;
  if (remaining_ == 0 || !response_)
    return false;
  // Reads at most what is left and what the buffer holds, and a negative size counts as zero: with
  // 10000 bytes left and a 4096-byte buffer, 4096 are read and 5904 remain.
  const std::uint64_t wanted =
      std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(std::max(bytes_to_read, 0)));
  response_->body.read(static_cast<char*>(buffer), static_cast<std::streamsize>(wanted));
  const std::streamsize got = response_->body.gcount();
  // A read that yields nothing while bytes were wanted ends the body early instead of looping.
  if (got <= 0 && wanted > 0) {
    remaining_ = 0;
    return false;
  }
  remaining_ -= static_cast<std::uint64_t>(got);
  bytes_read = static_cast<int>(got);
  return true;
}

SchemeHandlerFactory::SchemeHandlerFactory(std::function<std::shared_ptr<SchemeHandler>()> current)
    : current_(std::move(current)) {}

std::shared_ptr<Platform::BrowserSchemeHandler> SchemeHandlerFactory::Create(const std::wstring&,
                                                                             const std::wstring&) {
  // An empty callback or no current handler yields no handler for the request.
  const std::shared_ptr<SchemeHandler> handler = current_ ? current_() : nullptr;
  if (handler == nullptr)
    return nullptr;
  // The task handler copies the three filter pointers now, so each request keeps the same filters
  // from its start to its end.
  return std::make_shared<SchemeHandler::TaskHandler>(
      handler->service_filter(), handler->client_filter(), handler->resource_filter());
}

void RegisterClientScheme(std::shared_ptr<PageHost> host) {
  // The callback holds the host and asks it for its current handler at each Create, so a handler
  // the host replaces serves every later request.
  Platform::BrowserRegisterScheme(L"http", L"client", true,
                                  std::make_shared<SchemeHandlerFactory>([host = std::move(host)] {
                                    return host->CurrentSchemeHandler();
                                  }));
}

}  // namespace Quillbeacon
