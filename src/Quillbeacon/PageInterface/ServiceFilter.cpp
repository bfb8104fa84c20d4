#include "Quillbeacon/PageInterface/ServiceFilter.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "LibCommon/Base64.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibService/ServiceRequest.h"
#include "Platform/Base/Ascii.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {
namespace {

constexpr std::wstring_view kPrefix = L"/service/";

// The "version" header's text as a decimal integer: ASCII digits after an optional minus, in
// range. Anything else is the page's error (400), not the program's.
std::int32_t ParseVersion(const std::wstring& text) {
  std::string digits;
  for (wchar_t c : text) {
    if (c > 0x7f)
      Raise(RequestRefusedError(kStatusBadRequest, L"The version header is not ASCII."));
    digits += static_cast<char>(c);
  }
  std::int32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || error != std::errc() || stop != end)
    Raise(RequestRefusedError(kStatusBadRequest, L"The version header is not a number."));
  return value;
}

// The page's accept text is the answer's type, except a type that would make the service's
// bytes a document of the program's own origin (which has the program's natives and routes),
// and none at all, which lets the browser guess one.
std::wstring ContentTypeFor(const std::wstring& accept) {
  if (accept.empty())
    return L"text/plain";
  const std::wstring lowered = Platform::AsciiLowered(accept);
  for (std::wstring_view document : {L"html", L"xml", L"svg"}) {
    if (lowered.find(document) != std::wstring::npos)
      return L"text/plain";
  }
  return accept;
}

// The "version" of an answer that is a JSON object, cut to an integer; 0 when it has none.
std::int32_t AnswerVersion(const std::string& body) {
  try {
    const json::Object answer = json::Parse(body);
    if (!answer.Has(L"version") || answer[L"version"].kind() != json::Kind::Number)
      return 0;
    const double version = answer[L"version"].AsNumber();
    return version >= 1 && version < 2147483648.0 ? static_cast<std::int32_t>(version) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

ServiceFilter::ServiceFilter(Internet::Url service, HttpSessionFactory sessions,
                             std::shared_ptr<PageHost> host)
    : service_(std::move(service)), sessions_(std::move(sessions)), host_(std::move(host)) {}

bool ServiceFilter::operator()(SchemeRequest& request, SchemeResponse& response) {
  const std::wstring& path = request.url.path;
  // The same test as the scheme handler's gate for the program's own pages.
  if (!Platform::AsciiEqualNoCase(std::wstring_view(path).substr(0, kPrefix.size()), kPrefix))
    return false;

  ServiceRequest outgoing;
  outgoing.method = request.method;
  outgoing.target = service_;
  outgoing.target.path = path.substr(kPrefix.size() - 1);
  outgoing.target.extra = request.url.extra;
  outgoing.sessions = sessions_;

  // Every answer, the pre-fetched one too, goes with its type: the browser must never guess
  // one for the service's bytes on the program's own origin.
  const auto accept_header = request.headers.find(L"Accept");
  const std::wstring accept =
      accept_header != request.headers.end() ? accept_header->second : kDefaultAccept;
  response.content_type = ContentTypeFor(accept);

  const std::shared_ptr<UserSession> session = host_->Session();
  // A pre-fetch is a GET of the bare path: it answers only that, never a write, which would
  // otherwise be dropped unsent.
  if (session && request.method == L"GET" && request.url.extra.empty()) {
    const std::int32_t status =
        session->service_cache().TakePreFetched(outgoing.target.path, response.body);
    if (status != ServiceCache::kNoAnswer) {
      response.status = status;
      return true;
    }
  }

  const auto version_header = request.headers.find(L"version");
  const bool has_version = session && version_header != request.headers.end();
  const std::int32_t version = has_version ? ParseVersion(version_header->second) : 0;
  if (has_version) {
    session->service_cache().Get(outgoing.target, version, response.body);
    if (!response.body.view().empty()) {
      response.status = 200;
      return true;
    }
  }

  if (request.body_size > 0) {
    const auto type = request.headers.find(L"Content-Type");
    if (type == request.headers.end())
      Raise(RequestRefusedError(kStatusBadRequest, L"A body without a Content-Type."));
    request.body.seekg(0);
    outgoing.body = &request.body;
    outgoing.size = request.body_size;
    outgoing.content_type = type->second;
  }

  response.status = outgoing(response.body, accept);

  const bool png = path.ends_with(L".png");
  if (png) {
    std::string text = "data:" + ToUtf8(GetMimeType(path)) + ";base64,";
    AppendBase64(std::move(response.body).str(), text);
    response.body =
        std::stringstream(std::move(text), std::ios::in | std::ios::out | std::ios::ate);
  }

  // Only a good answer is kept: the cache answers later requests as 200.
  if (session && response.status == 200) {
    if (png) {
      response.body.seekg(0);
      session->service_cache().Put(outgoing.target, version, response.body);
    } else if (const std::int32_t stored = AnswerVersion(response.body.str()); stored > 0) {
      try {
        response.body.seekg(0);
        session->service_cache().Put(outgoing.target, stored, response.body);
      } catch (const std::exception& error) {
        QB_LOG(1) << L"Couldn't keep the service's answer, e:" << error;
      }
    }
  }
  return true;
}

}  // namespace Quillbeacon
