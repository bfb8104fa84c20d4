#pragma once
// What a filter of the "http://client" scheme sees and answers. Kept apart from the scheme
// handler so that each filter needs only this.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "LibInternet/Internet.h"

namespace Quillbeacon {

// Thrown by value by a filter to end the request with this status and no body. Any status
// number fits, also the transport codes of a failed service call.
enum class HttpStatus : int {
  BadRequest = 400,
  NotFound = 404,
  PayloadTooLarge = 413,
};

// One request, read-only for the filters.
struct SchemeRequest {
  std::wstring method;
  Internet::Url url;  // the filters use its path and extra information
  // Exact, case-sensitive names; the first value of a repeated name wins.
  std::map<std::wstring, std::wstring> headers;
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
// throws an HttpStatus; otherwise it returns false and leaves the response alone. Filters are
// shared by every request and may run on several threads at once.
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
