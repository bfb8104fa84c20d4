#include "LibInternet/CurlTransport.h"

#include <dlfcn.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <mutex>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon::detail {
namespace {

using namespace Platform;

// libcurl, and the two dozen libraries under it (TLS, Kerberos, LDAP, SSH...), are loaded by
// the first session rather than at start: start-up opens none, and loading them took half of
// the dynamic loader's time at start. Every call goes through this table, typed by the library's
// own declarations; it is filled once, by the first InitializeCurl, and read only after it
// succeeded.
#define QB_CURL_FUNCTIONS(X)                       \
  X(curl_easy_cleanup, easy_cleanup)               \
  X(curl_easy_getinfo, easy_getinfo)               \
  X(curl_easy_init, easy_init)                     \
  X(curl_easy_pause, easy_pause)                   \
  X(curl_easy_reset, easy_reset)                   \
  X(curl_easy_setopt, easy_setopt)                 \
  X(curl_global_init, global_init)                 \
  X(curl_multi_add_handle, multi_add_handle)       \
  X(curl_multi_cleanup, multi_cleanup)             \
  X(curl_multi_info_read, multi_info_read)         \
  X(curl_multi_init, multi_init)                   \
  X(curl_multi_perform, multi_perform)             \
  X(curl_multi_poll, multi_poll)                   \
  X(curl_multi_remove_handle, multi_remove_handle) \
  X(curl_share_init, share_init)                   \
  X(curl_share_setopt, share_setopt)               \
  X(curl_slist_append, slist_append)               \
  X(curl_slist_free_all, slist_free_all)

struct CurlFunctions {
#define QB_CURL_FIELD(symbol, name) decltype(&::symbol) name = nullptr;
  QB_CURL_FUNCTIONS(QB_CURL_FIELD)
#undef QB_CURL_FIELD
};

CurlFunctions curl_functions;

const CurlFunctions& Curl() {
  return curl_functions;
}

// Fills the table; false when the library or one of its functions is missing.
bool LoadCurl() {
  // The ABI the headers describe: libcurl has kept this name since version 7.16.
  constexpr const char* kName = "libcurl.so.4";
  // Never closed: curl's global state and the shared connections live as long as the process.
  void* library = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    QB_LOG(1) << L"HTTP library: " << FromUtf8Lenient(error != nullptr ? error : kName);
    return false;
  }
  bool complete = true;
#define QB_CURL_LOAD(symbol, name)                                                        \
  curl_functions.name = reinterpret_cast<decltype(&::symbol)>(::dlsym(library, #symbol)); \
  complete = complete && curl_functions.name != nullptr;
  QB_CURL_FUNCTIONS(QB_CURL_LOAD)
#undef QB_CURL_LOAD
  if (!complete)
    QB_LOG(1) << L"HTTP library: " << FromUtf8Lenient(kName) << L" lacks a function.";
  return complete;
}

std::string HeaderName(const std::string& line) {
  return AsciiLowered(line.substr(0, line.find(':')));
}

// How much of a streamed body is read and handed to the socket at once: a small photo whole,
// a large one in few writes (curl's default, 64 KiB, took two reads and two sends with a poll
// between them for a photo of 100 KiB).
constexpr long kUploadBuffer = 512 * 1024;

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The process's live connections, TLS sessions and name lookups, shared by every transfer.
// It lives until the process ends: closing it would close connections other threads may be
// about to reuse.
class Wire {
 public:
  static CURLSH* Share() {
    static Wire* const wire = new Wire();
    return wire->share_;
  }

 private:
  Wire() : share_(Curl().share_init()) {
    if (share_ == nullptr)
      throw std::bad_alloc();
    Curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &Wire::Lock);
    Curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Wire::Unlock);
    Curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Wire*>(self)->locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Wire*>(self)->locks_[data].unlock();
  }

  CURLSH* share_;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// The curl handles of a thread's last finished transfer, for its next one: making them anew
// for every request (a multi handle opens a socket pair for its wake-ups) cost more than the
// request itself on a near server. A handle pair is kept only when its transfer ended well, and
// with every option reset, so nothing of one request (headers, credentials, body, time-outs)
// reaches the next; the connections stay in the Wire's share, as before.
class KeptHandles {
 public:
  ~KeptHandles() {
    if (easy_ != nullptr)
      Curl().easy_cleanup(easy_);
    if (multi_ != nullptr)
      Curl().multi_cleanup(multi_);
  }

  static KeptHandles& OfThisThread() {
    thread_local KeptHandles kept;
    return kept;
  }

  // The kept pair, or a new one; null handles when curl has no memory left.
  void Take(CURLM*& multi, CURL*& easy) {
    multi = multi_ != nullptr ? multi_ : Curl().multi_init();
    easy = easy_ != nullptr ? easy_ : Curl().easy_init();
    multi_ = nullptr;
    easy_ = nullptr;
  }

  // The easy handle must not be in the multi handle any more. Either is kept when this thread
  // keeps none of its kind, else cleaned up.
  void Give(CURLM* multi, CURL* easy) {
    if (easy != nullptr) {
      if (easy_ == nullptr) {
        Curl().easy_reset(easy);
        easy_ = easy;
      } else {
        Curl().easy_cleanup(easy);
      }
    }
    if (multi != nullptr) {
      if (multi_ == nullptr)
        multi_ = multi;
      else
        Curl().multi_cleanup(multi);
    }
  }

 private:
  KeptHandles() = default;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

}  // namespace

DWORD InitializeCurl() {
  static const CURLcode result =
      LoadCurl() ? Curl().global_init(CURL_GLOBAL_DEFAULT) : CURLE_FAILED_INIT;
  return result == CURLE_OK ? 0 : ERROR_INTERNET_INTERNAL_ERROR;
}

Connection::Connection(const Internet::Url& url, DWORD service)
    : service_(service),
      secure_(url.scheme_id == INTERNET_SCHEME_HTTPS),
      host_(ToUtf8Lenient(url.host)),
      port_(url.port),
      user_(ToUtf8Lenient(url.user)),
      password_(ToUtf8Lenient(url.password)) {}

bool Connection::SameOrigin(bool secure, const std::string& host, std::uint16_t port) const {
  return secure == secure_ && port == port_ && AsciiEqualNoCase(host, host_);
}

Transfer::Transfer(Connection& connection, const Internet::Settings& settings)
    : connection_(connection), settings_(settings) {}

Transfer::~Transfer() {
  Finish();
}

void Transfer::Finish() {
  // Only the handles of a transfer that ended well serve another: curl closes what a failed or
  // unfinished one leaves, and the next request starts afresh.
  const bool reusable = done_ && error_ == 0 && !paused_;
  if (easy_ != nullptr && multi_ != nullptr)
    Curl().multi_remove_handle(multi_, easy_);
  if (reusable) {
    KeptHandles::OfThisThread().Give(multi_, easy_);
  } else {
    if (easy_ != nullptr)
      Curl().easy_cleanup(easy_);
    if (multi_ != nullptr)
      Curl().multi_cleanup(multi_);
  }
  easy_ = nullptr;
  multi_ = nullptr;
  if (header_list_ != nullptr)
    Curl().slist_free_all(header_list_);
  header_list_ = nullptr;
}

DWORD Transfer::Send(Request request) {
  request_ = std::move(request);
  Hop hop{connection_.secure(), connection_.host(), connection_.port()};
  for (int redirects = 0;; ++redirects) {
    if (DWORD error = Start(hop); error != 0)
      return error;
    while (!headers_done_) {
      if (DWORD error = PumpOnce(); error != 0)
        return error;
    }
    if (done_ && error_ != 0 && pending_.empty())
      return error_;
    Curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);

    const char* location = nullptr;
    Curl().easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status_) || location == nullptr)
      return 0;
    std::wstring next_text = FromUtf8Lenient(location);
    if (const auto hash = next_text.find(L'#'); hash != std::wstring::npos)
      next_text.erase(hash);
    Internet::Url next;
    try {
      next = Internet::CrackUrl(next_text);
    } catch (const std::exception&) {
      return 0;  // not a place we can follow to: the 3xx answer is the answer
    }
    if (next.scheme_id != INTERNET_SCHEME_HTTP && next.scheme_id != INTERNET_SCHEME_HTTPS)
      return 0;
    if (redirects == Internet::kMaxRedirects)
      return ERROR_HTTP_REDIRECT_FAILED;

    // As browsers do: 301, 302 and 303 turn a request with a body into a GET without one.
    if (request_.has_body && status_ != 307 && status_ != 308) {
      request_.verb = "GET";
      request_.has_body = false;
      request_.body.clear();
      request_.stream = nullptr;
      std::erase_if(request_.headers, [](const std::string& line) {
        const std::string name = HeaderName(line);
        return name == "content-length" || name == "content-type";
      });
    }
    request_.target =
        ToUtf8Lenient(next.path.empty() ? L"/" : next.path) + ToUtf8Lenient(next.extra);
    hop = Hop{next.scheme_id == INTERNET_SCHEME_HTTPS, ToUtf8Lenient(next.host), next.port};
    Finish();
    headers_done_ = false;
    done_ = false;
    error_ = 0;
    pending_.clear();
    pending_offset_ = 0;
  }
}

DWORD Transfer::Start(const Hop& hop) {
  KeptHandles::OfThisThread().Take(multi_, easy_);
  if (multi_ == nullptr || easy_ == nullptr)
    return ERROR_NOT_ENOUGH_MEMORY;

  // The caller's credentials and headers go only where the caller sent them.
  const bool own_origin = connection_.SameOrigin(hop.secure, hop.host, hop.port);
  const std::string base = std::string(hop.secure ? "https" : "http") + "://" + hop.host + ":" +
                           std::to_string(hop.port) + "/";
  CURL* easy = easy_;
  Curl().easy_setopt(easy, CURLOPT_URL, base.c_str());
  Curl().easy_setopt(easy, CURLOPT_REQUEST_TARGET, request_.target.c_str());
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = Internet::GetCertificateAuthorityFile();
  if (!ca_file.empty())
    Curl().easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout_ms));
  if (!settings_.user_agent.empty())
    Curl().easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  Curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
  Curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  Curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  Curl().easy_setopt(easy, CURLOPT_XFERINFODATA, this);

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const std::string& line : request_.headers) {
    const std::string name = HeaderName(line);
    if (!own_origin && name != "content-length" && name != "content-type")
      continue;
    has_content_type = has_content_type || name == "content-type";
    list = Curl().slist_append(list, line.c_str());
  }
  // curl's own additions that WinINet does not make.
  list = Curl().slist_append(list, "Expect:");
  if (!has_content_type)
    list = Curl().slist_append(list, "Content-Type:");
  header_list_ = list;
  Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);

  // A reset handle keeps its share: a hop elsewhere leaves it explicitly.
  Curl().easy_setopt(easy, CURLOPT_SHARE, own_origin ? Wire::Share() : nullptr);
  if (own_origin) {
    if (!connection_.user().empty()) {
      Curl().easy_setopt(easy, CURLOPT_USERNAME, connection_.user().c_str());
      Curl().easy_setopt(easy, CURLOPT_PASSWORD, connection_.password().c_str());
      // Credentials answer a challenge; they are not sent before one.
      Curl().easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
    }
  }

  if (request_.verb == "GET" && !request_.has_body) {
    Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request_.verb == "HEAD") {
    Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request_.stream != nullptr) {
    // Large bodies (photos) go out as they are read, never whole in memory.
    request_.stream->clear();
    request_.stream->seekg(request_.stream_start);
    stream_sent_ = 0;
    Curl().easy_setopt(easy, CURLOPT_POST, 1L);
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.stream_size));
    Curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    Curl().easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
    Curl().easy_setopt(easy, CURLOPT_READDATA, this);
    Curl().easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    Curl().easy_setopt(easy, CURLOPT_SEEKDATA, this);
    if (request_.verb != "POST")
      Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.verb.c_str());
  } else {
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size()));
    if (request_.verb != "POST")
      Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.verb.c_str());
  }

  last_down_ = -1;
  last_up_ = -1;
  last_progress_ = std::chrono::steady_clock::now();
  paused_ = false;
  if (Curl().multi_add_handle(multi_, easy_) != CURLM_OK)
    return ERROR_INTERNET_INTERNAL_ERROR;
  return 0;
}

DWORD Transfer::PumpOnce() {
  if (done_)
    return 0;
  if (Cancelled()) {
    done_ = true;
    headers_done_ = true;
    error_ = ERROR_INTERNET_OPERATION_CANCELLED;
    return error_;
  }
  if (settings_.deadline && GetClock().SteadyNow() >= *settings_.deadline) {
    done_ = true;
    headers_done_ = true;
    error_ = ERROR_INTERNET_TIMEOUT;
    return error_;
  }
  int running = 0;
  if (Curl().multi_perform(multi_, &running) != CURLM_OK)
    return ERROR_INTERNET_INTERNAL_ERROR;
  int left = 0;
  while (CURLMsg* message = Curl().multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
      done_ = true;
      headers_done_ = true;
      error_ = message->data.result == CURLE_OK ? 0 : ErrorOfResult(message->data.result);
    }
  }
  if (done_)
    return 0;

  // The time-outs bound the time without progress: the send time-out while the body goes out,
  // the receive time-out while the answer is awaited and read. Connecting has its own.
  const auto now = std::chrono::steady_clock::now();
  curl_off_t connected = 0;
  Curl().easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
  if (connected > 0) {
    // A streamed body is not in `body`: its size is the stream's.
    const std::uint64_t body_size =
        request_.stream != nullptr ? request_.stream_size : request_.body.size();
    const bool sending = request_.has_body && last_up_ < static_cast<curl_off_t>(body_size);
    const std::uint32_t limit = sending ? settings_.send_timeout_ms : settings_.receive_timeout_ms;
    if (limit > 0 && now - last_progress_ >= std::chrono::milliseconds(limit)) {
      done_ = true;
      headers_done_ = true;
      error_ = ERROR_INTERNET_TIMEOUT;
      timed_out_option_ = sending ? INTERNET_OPTION_SEND_TIMEOUT : INTERNET_OPTION_RECEIVE_TIMEOUT;
      timed_out_limit_ms_ = limit;
      return error_;
    }
  }
  // What has arrived is the reader's to take first: waiting here would only hold it up, and a
  // transfer held back for the reader has no socket that could end the wait.
  if (buffered() > 0)
    return 0;
  Curl().multi_poll(multi_, nullptr, 0, 50, nullptr);
  return 0;
}

DWORD Transfer::Read(char* buffer, std::size_t size, std::size_t& read) {
  read = 0;
  while (pending_offset_ == pending_.size() && !done_) {
    if (paused_) {
      // All that was held is read: the answer may come on. The reader's time is no stall.
      paused_ = false;
      last_progress_ = std::chrono::steady_clock::now();
      Curl().easy_pause(easy_, CURLPAUSE_CONT);
      if (pending_offset_ != pending_.size())
        break;
    }
    if (DWORD error = PumpOnce(); error != 0)
      return error;
  }
  if (pending_offset_ < pending_.size()) {
    read = std::min(size, pending_.size() - pending_offset_);
    std::copy_n(pending_.data() + pending_offset_, read, buffer);
    pending_offset_ += read;
    if (pending_offset_ == pending_.size()) {
      pending_.clear();
      pending_offset_ = 0;
    }
    return 0;
  }
  return error_;
}

std::size_t Transfer::OnRead(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::uint64_t left = transfer->request_.stream_size - transfer->stream_sent_;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (wanted == 0)
    return 0;
  transfer->request_.stream->read(data, static_cast<std::streamsize>(wanted));
  const auto got = static_cast<std::size_t>(transfer->request_.stream->gcount());
  // A body that shrank while it was being sent is not completed with anything else.
  if (got == 0)
    return CURL_READFUNC_ABORT;
  transfer->stream_sent_ += got;
  return got;
}

int Transfer::OnSeek(void* self, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(self);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > transfer->request_.stream_size)
    return CURL_SEEKFUNC_CANTSEEK;
  std::istream& stream = *transfer->request_.stream;
  stream.clear();
  stream.seekg(transfer->request_.stream_start + static_cast<std::streamoff>(offset));
  if (!stream)
    return CURL_SEEKFUNC_FAIL;
  transfer->stream_sent_ = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t Transfer::OnWrite(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  // Held until the reader has taken what is here: curl keeps the rest (and the server waits).
  if (transfer.buffered() >= kMaxBuffered) {
    transfer.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.pending_.append(data, size * count);
  transfer.headers_done_ = true;
  return size * count;
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& transfer = *static_cast<Transfer*>(self);
  if (dlnow != transfer.last_down_ || ulnow != transfer.last_up_) {
    transfer.last_down_ = dlnow;
    transfer.last_up_ = ulnow;
    transfer.last_progress_ = std::chrono::steady_clock::now();
  }
  // Non-zero aborts the transfer; PumpOnce then reports the cancellation.
  return transfer.Cancelled() ? 1 : 0;
}

DWORD Transfer::ErrorOfResult(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      Curl().easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == X509_V_OK || verify == X509_V_ERR_HOSTNAME_MISMATCH ||
          verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return ERROR_INTERNET_SEC_CERT_CN_INVALID;
      if (verify == X509_V_ERR_CERT_HAS_EXPIRED || verify == X509_V_ERR_CERT_NOT_YET_VALID)
        return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
      if (verify == X509_V_ERR_CERT_REVOKED)
        return ERROR_INTERNET_SEC_CERT_REVOKED;
      return ERROR_INTERNET_INVALID_CA;
    }
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ERROR_INTERNET_SEC_CERT_REV_FAILED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CLIENTCERT:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_RECV_ERROR:
      return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_LOGIN_DENIED:
      return ERROR_INTERNET_LOGIN_FAILURE;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

}  // namespace Quillbeacon::detail
