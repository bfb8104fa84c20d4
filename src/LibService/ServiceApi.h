#pragma once
// The common requests to the web service. Only status 200 is success: every other answer,
// transport statuses included, raises ServiceError through RaiseServiceError. Each request's
// session is made by `sessions` (empty: a plain one).

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "LibCommon/JSON.h"
#include "LibInternet/Internet.h"

namespace Quillbeacon {

// Answers are bounded per route: a request whose answer grows beyond ServiceAnswerLimit (its
// URL's path) is not read further and fails: an error answer with its own status, a success
// with the transport status 901 (kTransportFailureStatus). PostSecretJson's answer is bounded
// the same way.
inline constexpr std::size_t kSmallAnswerLimit = 64 * 1024;
inline constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;
// kSmallAnswerLimit for the routes whose answers are only looked at for their status or a few
// members; kAnswerLimit for the others (the user's profile, the connection check).
std::size_t ServiceAnswerLimit(std::wstring_view path);

// What of an answer an error quotes (in its text and the log) at most.
inline constexpr std::size_t kQuotedAnswerBytes = 1024;

// Raises ServiceError with the status and the answer's text: "nothing returned from server"
// for an empty answer, "html returned from server" for one beginning with "<", else the text
// itself (bytes that are not UTF-8 show as U+FFFD), its first kQuotedAnswerBytes followed by
// "..." when it is longer. Logs "HTTP <status> response: <text>".
[[noreturn]] void RaiseServiceError(int status, std::istream& answer);

// GET, answering the JSON object of a 200 answer.
json::Object GetServiceJson(const Internet::Url& url, const HttpSessionFactory& sessions = {});
// The same with the parameters in the "X-Quillbeacon-Params" header.
json::Object GetServiceJsonWithParams(const Internet::Url& url, const json::Object& params,
                                      const HttpSessionFactory& sessions = {});
// POST of the object as JSON; the answer is read only for errors.
void PostServiceJson(const Internet::Url& url, const json::Object& object,
                     const HttpSessionFactory& sessions = {});
// POST of an object that is secret as a whole (a sign-up carrying the new password), so it is
// never logged. Answers the status and copies the answer's body to `answer`; looks at neither.
int PostSecretJson(const Internet::Url& url, const json::Object& object, std::ostream& answer,
                   const HttpSessionFactory& sessions = {});
// POST of `size` bytes of the stream, sent as they are with the content type (no multipart),
// the parameters in the "X-Quillbeacon-Params" header; the answer is read only for errors.
void PostServiceData(const Internet::Url& url, const json::Object& params, std::istream& body,
                     std::uint64_t size, const std::wstring& content_type,
                     const HttpSessionFactory& sessions = {});

}  // namespace Quillbeacon
