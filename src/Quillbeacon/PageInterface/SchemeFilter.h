#pragma once
// What a filter of the "http://client" scheme sees and answers. Kept apart from the scheme
// handler so that each filter needs only this.

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "LibCommon/Exceptions.h"
#include "LibInternet/Internet.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon {

// A request of a page that a filter of the program's scheme refuses: the request ends with the
// status and no body. Any status fits, also a transport code of a failed service call. The text
// is for the log only; the page never sees it.
class RequestRefusedError : public Exception {
 public:
  static constexpr const wchar_t* kTypeName = L"RequestRefusedError";

  RequestRefusedError(std::int32_t status, std::wstring_view text)
      : Exception(text), status_(status) {}
  std::int32_t status() const noexcept { return status_; }

 private:
  std::int32_t status_;
};

// The statuses a filter refuses a request with most often (RequestRefusedError).
inline constexpr std::int32_t kStatusBadRequest = 400;
inline constexpr std::int32_t kStatusNotFound = 404;
inline constexpr std::int32_t kStatusPayloadTooLarge = 413;

// Orders header names without regard to ASCII case, as HTTP compares them: "content-type"
// finds "Content-Type".
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](wchar_t x, wchar_t y) { return Platform::AsciiToLower(x) < Platform::AsciiToLower(y); });
  }
};
using SchemeHeaders = std::map<std::wstring, std::wstring, HeaderNameLess>;

// One request, read-only for the filters.
struct SchemeRequest {
  std::wstring method;
  Internet::Url url;  // the filters use its path and extra information
  // Names in any case; the first value of a name repeated in any case wins.
  SchemeHeaders headers;
  std::stringstream body;  // every post-data element, in element order
  std::uint64_t body_size = 0;
};

// One answer, owned by the request's handler.
struct SchemeResponse {
  static constexpr int kNotAnswered = 999;

  int status = kNotAnswered;
  std::stringstream body;
  std::wstring content_type;  // empty: no MIME type is handed to the browser
};

// A filter answers the requests it recognises: it fills the response and returns true, or
// refuses the request by raising RequestRefusedError (above: one of the program's exceptions,
// not a status thrown by value) with the status to answer; otherwise it returns false and
// leaves the response alone. Anything else it raises answers 500. Filters are shared by every
// request and may run on several threads at once.
class SchemeFilter {
 public:
  virtual ~SchemeFilter() = default;
  virtual bool operator()(SchemeRequest& request, SchemeResponse& response) = 0;
};

// The content type of a path's last element by its extension (lower-cased):
// "application/octet-stream" for anything not known.
std::wstring GetMimeType(const std::wstring& path);

// Whether the path reaches the program's state and actions or the signed-in service: it begins
// with "/client/" or "/service/" in any case. Only the program's own pages may ask for one.
bool IsProgramPath(std::wstring_view path);

}  // namespace Quillbeacon
