#pragma once
// One request to the web service: the program's identification headers are added, the request
// is logged (a JSON body by its shape, JsonShapeForLog) and handed to a new HTTP session. It
// ends at once (status 901) when the sending thread's current cancellation token is cancelled
// (LibThread/Cancellation.h), and as a time-out (408) once it has taken its route's time limit
// in all (ServiceRequestTimeLimit), however steadily its answer arrives: the receive time-out
// alone would let a service that trickles its answer hold the sending thread for good.

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "LibInternet/Internet.h"

namespace Quillbeacon {

class ServiceRequest {
 public:
  // "GET" or "POST".
  std::wstring method;
  // The user name and password carry the signed-in user's e-mail address and token; they go
  // into the "X-Quillbeacon-User" header, never into the URL that is sent.
  Internet::Url target;
  // A header the caller puts here first keeps its value.
  Internet::Headers headers;
  // The text of the "X-Quillbeacon-Params" header; empty: none.
  std::wstring params;
  // The body, not owned; null means none. Read from its current position.
  std::istream* body = nullptr;
  std::uint64_t size = 0;
  std::wstring content_type = L"application/octet-stream";
  // Whether a JSON body's shape is logged. Off for a body that is secret as a whole, such as
  // a sign-up carrying the new password.
  bool log_content = true;
  // Makes the request's session; empty: a plain one.
  HttpSessionFactory sessions;

  // Sends the request and copies the answer's body to `out`. Answers the HTTP status or a
  // transport status (408, 900, 901, 999); looks at neither.
  int operator()(std::ostream& out, const std::wstring& accept);
};

// The time a request may take in all, from its start to the last byte of its answer:
// kServiceRequestTime for the exchange, and the time its body and the largest answer its route
// takes (ServiceAnswerLimit) need at kSlowestServiceRate.
inline constexpr std::chrono::milliseconds kServiceRequestTime = std::chrono::minutes(2);
inline constexpr std::uint64_t kSlowestServiceRate = 16 * 1024;  // bytes a second
std::chrono::milliseconds ServiceRequestTimeLimit(std::wstring_view path, std::uint64_t size);

// The URL cracked, with the user's e-mail address (or another user name) and token as its user
// name and password: the one way a request is made to carry them.
Internet::Url MakeCredentialedUrl(const std::wstring& url, const std::wstring& user,
                                  const std::wstring& password);

// The "X-Quillbeacon-User" text: "email", "user_token" and "client_id", in this order.
std::wstring MakeCredentialsJson(const std::wstring& user, const std::wstring& password);

// A JSON body as it may be logged: its shape, not the user's words and addresses. Names,
// numbers, true, false and null are kept; every text is replaced by its length in bytes
// ("(12 bytes)"), and every member whose name speaks of a password, token, cookie, secret or
// authorization has its whole value masked, at any depth. A text that is not JSON is not shown
// at all.
std::wstring JsonShapeForLog(std::string_view json_utf8);

}  // namespace Quillbeacon
