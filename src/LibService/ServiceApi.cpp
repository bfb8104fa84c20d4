/*
 * Sends the service's common requests and limits how much of each answer is kept. Every helper
 * fills a ServiceRequest and has it write the answer into a BoundedAnswer sized by
 * ServiceAnswerLimit for the URL's path. Bounded then raises when that limit was passed, and
 * CheckStatus raises for any status but success. Both raise through RaiseServiceError, which
 * quotes only the start of the kept bytes.
 */
#include "LibService/ServiceApi.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"
#include "LibService/ServiceProtocol.h"
#include "LibService/ServiceRequest.h"

namespace Quillbeacon {
namespace {

// The answer of one request, kept up to a limit: a byte beyond it fails the stream, which ends
// the reading, and is remembered.
class BoundedBuffer : public std::streambuf {
 public:
  // No put area is ever set, so every byte written reaches overflow or xsputn and is measured
  // against the limit.
  explicit BoundedBuffer(std::size_t limit) : limit_(limit) {}
  const std::string& bytes() const { return bytes_; }
  bool exceeded() const { return exceeded_; }

 private:
  // A single byte goes through xsputn, and eof is no byte, so it is answered with success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    // bytes_ never grows past limit_, so the subtraction cannot wrap. Example: with limit 5, 3
    // kept and 4 offered, it takes 2, marks the buffer exceeded and answers 2. That short write
    // fails the stream.
    const std::size_t taken = std::min(limit_ - bytes_.size(), static_cast<std::size_t>(count));
    bytes_.append(data, taken);
    if (taken < static_cast<std::size_t>(count))
      exceeded_ = true;
    return static_cast<std::streamsize>(taken);
  }

  const std::size_t limit_;
  std::string bytes_;
  bool exceeded_ = false;
};

class BoundedAnswer : public std::ostream {
 public:
  explicit BoundedAnswer(std::size_t limit) : std::ostream(&buffer_), buffer_(limit) {}
  const std::string& bytes() const { return buffer_.bytes(); }
  bool exceeded() const { return buffer_.exceeded(); }

 private:
  BoundedBuffer buffer_;
};

// Sends the request with its answer bounded by the route's limit; an answer beyond it is a
// failed request. Answers the status.
int Bounded(ServiceRequest& request, BoundedAnswer& answer) {
  // The answer is written into the bounded stream, so the limit applies while the body is still
  // being read.
  const int status = request(answer, ServiceProtocol::kJsonAccept);
  if (answer.exceeded()) {
    QB_LOG(1) << L"The answer to " << request.target.path << L" is larger than "
              << ServiceAnswerLimit(request.target.path) << L" bytes; refused.";
    // An error keeps its status; a success that cannot be read whole is a failed transfer.
    const int refused =
        status == ServiceProtocol::kSuccessStatus ? kTransportFailureStatus : status;
    std::istringstream quoted(answer.bytes());
    RaiseServiceError(refused, quoted);
  }
  return status;
}

void CheckStatus(int status, const BoundedAnswer& answer) {
  // Any status but kSuccessStatus raises, quoting the kept answer.
  if (status != ServiceProtocol::kSuccessStatus) {
    std::istringstream quoted(answer.bytes());
    RaiseServiceError(status, quoted);
  }
}

json::Object GetJson(const Internet::Url& url, std::wstring params,
                     const HttpSessionFactory& sessions) {
  ServiceRequest request;
  request.method = L"GET";
  request.target = url;
  request.params = std::move(params);
  request.sessions = sessions;
  BoundedAnswer answer(ServiceAnswerLimit(url.path));
  CheckStatus(Bounded(request, answer), answer);
  // The kept bytes are parsed only after both the limit and the status have passed.
  return json::Parse(answer.bytes());
}

int PostJson(const Internet::Url& url, const json::Object& object, bool log_content,
             BoundedAnswer& answer, const HttpSessionFactory& sessions) {
  // request.size is the UTF-8 byte count, which is what the stream yields. The stream lives on
  // this frame, so it stays valid for the whole request.
  const std::string text = ToUtf8(json::ToString(object));
  std::istringstream body(text);
  ServiceRequest request;
  request.method = L"POST";
  request.target = url;
  request.body = &body;
  request.size = text.size();
  request.content_type = L"application/json";
  request.log_content = log_content;
  request.sessions = sessions;
  return Bounded(request, answer);
}

}  // namespace

std::size_t ServiceAnswerLimit(std::wstring_view path) {
  using namespace ServiceProtocol;
  // Answers that are read only for their status or a few members.
  for (const wchar_t* small :
       {kUpdatePollPath, kClientLogsCreatePath, kClientUpdateInfoPath, kPhotoPath, kBundlePath,
        kBundleCancelPath, kBundleClosePath, kUserVerifyPath, kUserPath}) {
    // Only an exact match counts: a path that differs in any character, such as a trailing slash,
    // gets kAnswerLimit.
    if (path == small)
      return kSmallAnswerLimit;
  }
  return kAnswerLimit;
}

void RaiseServiceError(int status, std::istream& answer) {
  // Only the beginning is quoted: the text goes into the log and the error, and an error page
  // may be of any size.
  std::string bytes(kQuotedAnswerBytes + 1, '\0');
  answer.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(answer.gcount()));
  const bool cut = bytes.size() > kQuotedAnswerBytes;
  if (cut) {
    bytes.resize(kQuotedAnswerBytes);
    // Never half a character.
    while (!bytes.empty() && (static_cast<unsigned char>(bytes.back()) & 0xC0) == 0x80)
      bytes.pop_back();
    if (!bytes.empty() && (static_cast<unsigned char>(bytes.back()) & 0x80) != 0)
      bytes.pop_back();
  }
  // Classified on the bytes, so that an answer in another encoding keeps its status.
  std::wstring text;
  if (bytes.empty())
    text = L"nothing returned from server";
  else if (bytes.front() == '<')
    text = L"html returned from server";
  else
    text = FromUtf8Lenient(bytes) + (cut ? L"..." : L"");
  QB_LOG(1) << L"HTTP " << status << L" response: " << text;
  // It logs first and then throws, so the caller's error and the log carry the same text.
  throw ServiceError(status, text);
}

json::Object GetServiceJson(const Internet::Url& url, const HttpSessionFactory& sessions) {
  return GetJson(url, std::wstring(), sessions);
}

json::Object GetServiceJsonWithParams(const Internet::Url& url, const json::Object& params,
                                      const HttpSessionFactory& sessions) {
  return GetJson(url, json::ToString(params), sessions);
}

void PostServiceJson(const Internet::Url& url, const json::Object& object,
                     const HttpSessionFactory& sessions) {
  BoundedAnswer answer(ServiceAnswerLimit(url.path));
  // true means the object goes into the log, unlike in PostSecretJson.
  CheckStatus(PostJson(url, object, true, answer, sessions), answer);
}

int PostSecretJson(const Internet::Url& url, const json::Object& object, std::ostream& answer,
                   const HttpSessionFactory& sessions) {
  BoundedAnswer bounded(ServiceAnswerLimit(url.path));
  const int status = PostJson(url, object, false, bounded, sessions);
  // The answer is copied for every status that Bounded lets through; only an answer past the limit
  // raises here.
  answer << bounded.bytes();
  return status;
}

void PostServiceData(const Internet::Url& url, const json::Object& params, std::istream& body,
                     std::uint64_t size, const std::wstring& content_type,
                     const HttpSessionFactory& sessions) {
  ServiceRequest request;
  request.method = L"POST";
  request.target = url;
  // The parameters travel as JSON text. The body stream and its size are the caller's and are used
  // as given.
  request.params = json::ToString(params);
  request.body = &body;
  request.size = size;
  request.content_type = content_type;
  request.sessions = sessions;
  BoundedAnswer answer(ServiceAnswerLimit(url.path));
  CheckStatus(Bounded(request, answer), answer);
}

}  // namespace Quillbeacon
