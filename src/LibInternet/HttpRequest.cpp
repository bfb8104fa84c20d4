#include "LibInternet/HttpRequest.h"

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/CurlTransport.h"
#include "LibInternet/InternetConnectionPool.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

constexpr int kGetSends = 5;

// The request line carries the object name as it is, so what would break the line is refused
// and what HTTP does not allow raw there is escaped.
bool MakeRequestTarget(const std::wstring& object_name, std::string& target) {
  static const char kHex[] = "0123456789ABCDEF";
  target.clear();
  for (unsigned char c : ToUtf8Lenient(object_name)) {
    if (c < 0x20 || c == 0x7F)
      return false;
    if (c == ' ' || c >= 0x80) {
      target += '%';
      target += kHex[c >> 4];
      target += kHex[c & 15];
    } else {
      target += static_cast<char>(c);
    }
  }
  if (target.empty() || target.front() != '/')
    target.insert(0, "/");
  return true;
}

bool HasLineBreak(std::wstring_view text) {
  return text.find_first_of(std::wstring_view(L"\r\n\0", 3)) != std::wstring_view::npos;
}

// Both time-outs end in the same error; the log tells which one it was.
void LogTimeOut(const detail::Transfer& transfer) {
  if (transfer.timed_out_option() == 0)
    return;
  const wchar_t* which =
      transfer.timed_out_option() == INTERNET_OPTION_SEND_TIMEOUT ? L"send" : L"receive";
  QB_LOG(2) << L"No progress within the " << which << L" time-out ("
            << transfer.timed_out_limit_ms() << L" ms).";
}

}  // namespace

HttpRequest::HttpRequest(Internet& internet) : internet_(internet) {}

HttpRequest::~HttpRequest() {
  Close();
}

void HttpRequest::Close() {
  request_.reset();
  if (connection_ != nullptr) {
    try {
      internet_.pool().Disconnect(connection_);
    } catch (const std::exception& error) {
      QB_LOG(1) << L"Couldn't hand a connection back: " << error;
    }
    connection_ = nullptr;
  }
}

void HttpRequest::Open(const std::wstring& verb, const std::wstring& url, DWORD flags) {
  QB_LOG(3) << UrlForLog(url);
  const Internet::Url cracked = Internet::CrackUrl(url);
  connection_ = internet_.pool().Connect(cracked);
  if (cracked.scheme_id == INTERNET_SCHEME_HTTPS)
    flags |= INTERNET_FLAG_SECURE;

  DWORD error = 0;
  if (connection_->service() != INTERNET_SERVICE_HTTP)
    error = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
  else if (!MakeRequestTarget(cracked.path + cracked.extra, target_))
    error = ERROR_INVALID_PARAMETER;
  if (error != 0) {
    Close();
    Raise(WindowsError(error, L"HttpOpenRequest"));
  }
  verb_ = ToUtf8Lenient(verb);
  sent_ = false;
}

std::string HttpRequest::MakeHeaderBlock(const Internet::Headers& headers) {
  std::wstring block;
  for (const auto& [name, value] : headers) {
    if (value.empty())
      continue;
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value) ||
        name.find(L':') != std::wstring::npos)
      Raise(WindowsError(ERROR_INVALID_PARAMETER, L"HttpSendRequestA"));
    block += name + L": " + value + L"\r\n";
  }
  return ToUtf8(block);
}

void HttpRequest::SendRequest(std::string body, bool has_body, const Internet::Headers& headers,
                              int attempts, detail::StreamedBody streamed) {
  const std::string block = MakeHeaderBlock(headers);
  detail::Transfer::Request request;
  request.verb = verb_;
  request.target = target_;
  for (std::size_t start = 0; start < block.size();) {
    const std::size_t end = block.find("\r\n", start);
    request.headers.push_back(block.substr(start, end - start));
    start = end + 2;
  }
  request.body = std::move(body);
  request.has_body = has_body;
  request.stream = streamed.stream;
  request.stream_start = streamed.start;
  request.stream_size = streamed.size;

  for (int attempt = 1;; ++attempt) {
    request_ = std::make_unique<detail::Transfer>(*connection_, internet_.settings());
    const auto send = [&] {
      return request_->Send(attempt < attempts ? request : std::move(request));
    };
    const Internet::Wire& wire = internet_.settings().wire;
    const DWORD error = wire ? wire(send) : send();
    if (error == 0)
      break;
    // A failed revocation check is often passing; that case alone is tried again at once.
    if (error == ERROR_INTERNET_SEC_CERT_REV_FAILED && attempt < attempts)
      continue;
    LogTimeOut(*request_);
    Raise(WindowsError(error, L"HttpSendRequestA"));
  }
  sent_ = true;
}

void HttpRequest::Get(const std::wstring& url, const Internet::Headers& headers, DWORD flags) {
  Open(L"GET", url, flags);
  SendRequest(std::string(), false, headers, kGetSends);
}

Internet::Headers HttpRequest::OpenWithBody(const std::wstring& verb, const std::wstring& url,
                                            Internet::Headers headers, std::uint64_t size,
                                            DWORD flags) {
  QB_LOG(2) << verb << L" '" << UrlForLog(url) << L"' (" << size << L" bytes)";
  headers[L"Content-Length"] = std::to_wstring(size);
  Open(verb, url, flags);
  return headers;
}

void HttpRequest::Put(const std::wstring& verb, const std::wstring& url, Internet::Headers headers,
                      const void* body, std::uint64_t size, DWORD flags) {
  headers = OpenWithBody(verb, url, std::move(headers), size, flags);
  const DWORD length = StreamSizeToDWORD(size);
  std::string bytes;
  if (body != nullptr && length > 0)
    bytes.assign(static_cast<const char*>(body), length);
  SendRequest(std::move(bytes), true, headers, 1);
}

void HttpRequest::Send(const std::wstring& verb, const std::wstring& url,
                       const Internet::Headers& headers, std::istream& body, std::uint64_t size,
                       DWORD flags) {
  if (size == 0) {
    Put(verb, url, headers, nullptr, 0, flags);
    return;
  }
  const DWORD length = StreamSizeToDWORD(size);
  // A stream that can tell how much it holds is sent as it is read; any other is read whole
  // first. Either way a body that lost bytes since its size was taken is not sent padded as if
  // it were whole, and nothing is sent for it.
  const std::streampos start = body.tellg();
  // The end as the seek answers it, without asking again: each question is a system call on a
  // file, and a photo's request made five of them.
  const std::streampos end = start == std::streampos(-1)
                                 ? start
                                 : body.rdbuf()->pubseekoff(0, std::ios::end, std::ios::in);
  if (end != std::streampos(-1)) {
    // Left at its end: the transfer puts it back at the start before it reads, and a request
    // that fails puts it back here.
    try {
      if (end - start < static_cast<std::streamoff>(length))
        Raise(Exception(L"Request body shorter than its size."));
      const Internet::Headers sent = OpenWithBody(verb, url, headers, size, flags);
      SendRequest(std::string(), true, sent, 1, detail::StreamedBody{&body, start, length});
    } catch (...) {
      body.clear();
      body.seekg(start);
      throw;
    }
    return;
  }
  body.clear();
  std::string buffer(length, '\0');
  body.read(buffer.data(), length);
  if (static_cast<std::uint64_t>(body.gcount()) != length)
    Raise(Exception(L"Request body shorter than its size."));
  Put(verb, url, headers, buffer.data(), size, flags);
}

DWORD HttpRequest::Recv(void* buffer, DWORD size) {
  std::size_t read = 0;
  DWORD error = request_ == nullptr || !sent_ ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE : 0;
  if (error == 0)
    error = request_->Read(static_cast<char*>(buffer), size, read);
  if (error != 0) {
    if (request_ != nullptr)
      LogTimeOut(*request_);
    Raise(WindowsError(error, L"InternetReadFile"));
  }
  return static_cast<DWORD>(read);
}

std::uint64_t HttpRequest::RecvAll(std::ostream& out) {
  std::string buffer(kReadChunk, '\0');
  std::uint64_t total = 0;
  while (const DWORD read = Recv(buffer.data(), static_cast<DWORD>(buffer.size()))) {
    out.write(buffer.data(), read);
    total += read;
    // A stream that takes no more (full, or bounded by its owner) ends the reading: the rest of
    // the answer is never fetched.
    if (!out)
      break;
  }
  return total;
}

DWORD HttpRequest::QueryInfoDword(DWORD info_level, std::optional<DWORD> index) {
  (void)index;
  const DWORD level = info_level | HTTP_QUERY_FLAG_NUMBER;
  if (request_ == nullptr || !sent_ || request_->status() <= 0)
    Raise(WindowsError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, L"HttpQueryInfo"));
  if (level != (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER))
    Raise(WindowsError(ERROR_HTTP_HEADER_NOT_FOUND, L"HttpQueryInfo"));
  return static_cast<DWORD>(request_->status());
}

DWORD HttpRequest::GetStatusCode() {
  return QueryInfoDword(HTTP_QUERY_STATUS_CODE);
}

}  // namespace Quillbeacon
