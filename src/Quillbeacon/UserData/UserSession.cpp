/*
 * Builds the signed-in user's session and carries out its work: the identity is read from the user
 * object, the user's folder and database are opened, and the schema is brought to the current
 * version before the four tables are made on it. An address-book refresh is gated by
 * refresh_pending_ under refresh_lock_: a one-shot UI timer queues RunPendingRefresh on the
 * worker, which clears the flag and then fetches. Browser sessions go through a forwarding page
 * written to the runtime folder. The destructor invalidates the weak references first, then frees
 * the tables, then deletes the forwarding pages.
 */
#include "Quillbeacon/UserData/UserSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/PassingFailure.h"
#include "LibDatabase/Statement.h"
#include "LibService/ServiceRequest.h"
#include "LibSystem/ClientDescription.h"
#include "LibThread/UiThread.h"
#include "LibWin32/ShellExecute.h"
#include "LibWin32/Uuid.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/PrivateFile.h"
#include "Quillbeacon/UserData/SessionUnavailable.h"

namespace Quillbeacon {

namespace fs = std::filesystem;

namespace {

using Database::Command;
using Database::Connection;
using Database::Query;
using Database::Transaction;

constexpr int kShowNormal = 1;  // SW_SHOWNORMAL
// The Accept header of the address-book request.
constexpr const wchar_t* kAccept = L"application/json,application/javascript";

// True when the statement yields at least one row; only the first row is stepped.
bool HasRow(Connection& connection, const std::wstring& sql) {
  Query query(connection, sql);
  return query.Step();
}

// Percent-encodes the UTF-8 bytes, so a non-ASCII character becomes several %XX triplets.
std::wstring Encode(const std::wstring& text) {
  return FromUtf8(UrlEncode(ToUtf8(text)));
}

// Writes a page that sends the browser on to `url` in a new file of the runtime folder, for the
// user alone; answers its path, or an empty one when it could not be written.
fs::path WriteForwardingPage(const std::wstring& url) {
  // An empty path is what OpenBrowserSession takes as a failure to write the page.
  const fs::path folder = Platform::GetRuntimeFolder();
  if (folder.empty())
    return {};
  // Inside the single quotes of the refresh's URL, escaped for the attribute around them.
  std::string target;
  // The quote is percent-encoded because it would end the single-quoted URL; the rest become HTML
  // entities. For example, "a?x=1&y='2'" becomes "a?x=1&amp;y=%272%27".
  for (const char c : ToUtf8(url)) {
    switch (c) {
      case '\'':
        target += "%27";
        break;
      case '&':
        target += "&amp;";
        break;
      case '"':
        target += "&quot;";
        break;
      case '<':
        target += "&lt;";
        break;
      case '>':
        target += "&gt;";
        break;
      default:
        target += c;
    }
  }
  const std::string page =
      "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" "
      "content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url='" +
      target + "'\">\n<title>Quillbeacon</title>\n";
  // A fresh UUID names each page, and O_EXCL makes the open fail rather than reuse a file already
  // there.
  const fs::path path =
      folder / ("open-" + ToUtf8(Win32::UuidToStringW(Win32::UuidCreate())) + ".html");
  const Platform::FileDescriptor file = Platform::OpenPrivateFile(path.c_str(), O_WRONLY | O_EXCL);
  if (!file)
    return {};
  std::size_t written = 0;
  // write may take only part of the text, so the loop resumes at the offset written; EINTR is
  // retried, and any other failure or a zero count removes the partial file.
  while (written < page.size()) {
    const ssize_t count = ::write(file.get(), page.data() + written, page.size() - written);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      std::error_code ignored;
      fs::remove(path, ignored);
      return {};
    }
    written += static_cast<std::size_t>(count);
  }
  return path;
}

// Hosts are compared case-insensitively; scheme and port must match exactly, so http and https on
// one host differ.
bool SameOrigin(const Internet::Url& a, const Internet::Url& b) {
  return a.scheme_id == b.scheme_id && ToLower(a.host) == ToLower(b.host) && a.port == b.port;
}

}  // namespace

std::wstring UserSession::FolderNameForEmail(const std::wstring& email) {
  if (email.empty())
    Raise(Exception(L"The user's e-mail address is empty."));
  // The explicit length 4 keeps the NUL in the set; a plain literal would end at it.
  const bool plain = email.find_first_of(std::wstring(L"/\\%\0", 4)) == std::wstring::npos &&
                     email.find(L"..") == std::wstring::npos && email != L".";
  if (plain)
    return email;
  static constexpr char kHex[] = "0123456789abcdef";
  std::wstring name;
  // Works on bytes: "a/b" becomes "a%2fb" (0x2f gives hex digits 2 and f), and "x..y" becomes
  // "x%2e%2ey". Escaping also applies when the e-mail holds "%", so an escaped name never equals a
  // plain e-mail.
  for (const unsigned char byte : ToUtf8Lenient(email)) {
    const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~' ||
                      byte == '@' || byte == '+';
    if (keep) {
      name += static_cast<wchar_t>(byte);
    } else {
      name += L'%';
      name += static_cast<wchar_t>(kHex[byte >> 4]);
      name += static_cast<wchar_t>(kHex[byte & 15]);
    }
  }
  return name;
}

UserSession::UserSession(const json::Object& user, Dispatch& dispatch, Environment environment)
    : environment_(std::move(environment)), dispatch_(dispatch) {
  email_ = user[L"email"].AsString();
  user_token_ = user[L"token"].AsString();
  auto_login_token_ = user[L"auto_login_token"].AsString();
  name_ = user[L"name"].AsString();
  const json::Object address_book = user[L"address_book"].AsObject();
  address_book_url_ = MakeCredentialedUrl(address_book[L"uri"].AsString(), email_, user_token_);

  // The folder is created before the database inside it is opened.
  const fs::path folder =
      environment_.configuration().data_folder() / ToPath(FolderNameForEmail(email_));
  Database::CreatePrivateFolder(FromPath(folder));
  database_path_ = folder / ToPath(kDatabaseName);
  // Only failures of opening and upgrading are sorted here: a passing failure becomes
  // SessionUnavailable, and anything else is rethrown as it was.
  try {
    database_.Open(FromPath(database_path_));
    UpdateSchema();
  } catch (const std::exception& error) {
    if (Database::IsPassingFailure(error))
      throw SessionUnavailable(error.what());
    throw;
  }

  // The tables are built only once the schema is current; if one throws, those already made are
  // freed with the members.
  image_cache_ = std::make_unique<ImageCache>(database_, dispatch, environment_);
  preferences_ = std::make_unique<PreferencesTable>(database_);
  service_cache_ = std::make_unique<ServiceCache>(database_, email_, user_token_, environment_);
  work_queue_ = std::make_unique<WorkQueueTable>(database_);
}

UserSession::~UserSession() {
  // Comes before anything is freed, so a firing timer or a queued task holding a weak reference no
  // longer reaches this session.
  weak_factory_.Invalidate();
  // The timer map belongs to the UI thread; elsewhere the timer is left to fire into nothing.
  if (refresh_timer_ != 0 && IsUiThread())
    dispatch_.KillTimer(refresh_timer_);
  // The tables go in reverse order of construction, while database_ is still open.
  work_queue_.reset();
  service_cache_.reset();
  preferences_.reset();
  image_cache_.reset();
  // The browser has long read them; what they hold signs in.
  for (const fs::path& page : forwarding_pages_) {
    std::error_code ignored;
    fs::remove(page, ignored);
  }
}

void UserSession::UpdateSchema() {
  Connection connection(database_);
  // One transaction: on any failure nothing is migrated or stamped. The version stays 0 when there
  // is no version table or no row in it.
  Transaction transaction(connection);
  std::int32_t version = 0;
  if (HasRow(connection, L"SELECT name FROM sqlite_master WHERE type='table' AND name='version'")) {
    Query query(connection, L"SELECT version FROM version");
    if (query.Step())
      version = query.GetInt(0);
  }
  // Stamping a newer schema down would hide from that program what this one did to it.
  if (version > kSchemaVersion) {
    Raise(
        Exception(L"The user's database was written by a newer version of the program "
                  L"(schema " +
                  std::to_wstring(version) + L")."));
  }
  const bool work_exists =
      HasRow(connection, L"SELECT name FROM sqlite_master WHERE type='table' AND name='work'");
  // Version 0 with a work table is a file from before versioning. For example, three untagged
  // upload_scaled_photo tasks get kNullBundleGuid and one bundles row (null guid, 3 photos, "in
  // previous sets").
  if (version == 0 && work_exists) {
    // A database whose version row was lost after the column was added has it already.
    const bool has_bundle_guid =
        HasRow(connection, L"SELECT name FROM pragma_table_info('work') WHERE name='bundle_guid'");
    if (!has_bundle_guid)
      connection.Execute(L"ALTER TABLE work ADD COLUMN bundle_guid TEXT");
    // Counted before the UPDATE, after which no task has a NULL bundle_guid.
    std::int32_t earlier_photos = 0;
    {
      Query count(connection,
                  L"SELECT COUNT(id) FROM work WHERE command='upload_scaled_photo' AND "
                  L"bundle_guid IS NULL");
      if (count.Step())
        earlier_photos = count.GetInt(0);
    }
    {
      Command update(connection, L"UPDATE work SET bundle_guid=? WHERE bundle_guid IS NULL");
      update.BindText(1, kNullBundleGuid);
      update.Step();
    }
    connection.Execute(
        L"CREATE TABLE IF NOT EXISTS bundles (guid TEXT, photos INTEGER, errors INTEGER, message "
        L"TEXT)");
    if (earlier_photos != 0) {
      Command insert(connection, L"INSERT INTO bundles (guid,photos,message) VALUES (?,?,?)");
      insert.BindText(1, kNullBundleGuid);
      insert.BindInt(2, earlier_photos);
      insert.BindText(3, L"in previous sets");
      insert.Step();
    }
  }
  // Deleting and then inserting leaves exactly one row, the one read at the top.
  connection.Execute(L"CREATE TABLE IF NOT EXISTS version (version INTEGER)");
  connection.Execute(L"DELETE FROM version");
  {
    Command insert(connection, L"INSERT INTO version (version) VALUES (?)");
    insert.BindInt(1, kSchemaVersion);
    insert.Step();
  }
  transaction.Commit();
}

void UserSession::CachePhotos(const json::Array& photos) {
  image_cache_->Add(photos);
}

std::wstring UserSession::LoadImage(const std::wstring& id) {
  return image_cache_->Load(id);
}

void UserSession::RefreshServiceCache() {
  ServiceRequest request;
  request.method = L"GET";
  request.target = address_book_url_;
  request.sessions = environment_.http_sessions();
  // The address comes from the service's answer: the credentials go only where the service
  // itself is, as every other request of the user's does.
  if (!SameOrigin(address_book_url_,
                  Internet::CrackUrl(environment_.configuration().service_url()))) {
    QB_LOG(2) << L"The address book is not on the service's own host; asked without credentials.";
    request.target.user.clear();
    request.target.password.clear();
  }
  std::stringstream answer;
  const int status = request(answer, kAccept);
  // Any other status stores nothing, and whatever was cached stays.
  if (status != 200)
    return;
  try {
    const json::Object book = json::Parse(answer.str());
    const auto version = static_cast<std::int32_t>(book[L"version"].AsNumber());
    if (version > 0) {
      // Put reads from the stream's read position; rewinding makes it take the whole text.
      answer.seekg(0);
      service_cache_->Put(address_book_url_, version, answer);
    }
  } catch (const std::exception& error) {
    QB_LOG(2) << L"The address book was not cached, e:" << error;
  }
}

void UserSession::RefreshServiceCacheLater(Platform::UINT delay_ms) {
  {
    std::lock_guard guard(refresh_lock_);
    // The flag is set under the lock before the timer is armed, so a concurrent second call
    // returns here.
    if (refresh_pending_)
      return;
    refresh_pending_ = true;
  }
  // Kept so that the destructor can kill the timer; the callback zeroes it before queuing the
  // work.
  refresh_timer_ = dispatch_.SetOneShotTimer(
      delay_ms, weak_factory_.GetWeakRef(), [](UserSession& self, Platform::UINT_PTR) {
        self.refresh_timer_ = 0;
        self.dispatch_.Schedule(kRefreshPriority, self.weak_factory_.GetWeakRef(),
                                [](UserSession& session) { session.RunPendingRefresh(); });
      });
}

void UserSession::RunPendingRefresh() {
  {
    // A call from now on wants a refresh after this one.
    std::lock_guard guard(refresh_lock_);
    refresh_pending_ = false;
  }
  // A failed refresh is logged and dropped, so the worker goes on and a later call may try again.
  ScopedCancellation cancellation(weak_factory_.token());
  try {
    RefreshServiceCache();
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't refresh the service cache, e:" << error;
  }
}

std::wstring UserSession::MakeBrowserSessionUrl(const std::wstring& target) const {
  const std::wstring base = environment_.configuration().http_service_url();
  const Internet::Url service = Internet::CrackUrl(base);
  Internet::Url cracked;
  // A target starting with "/" is taken as a path on the service host. For example, "/account"
  // becomes base + "/client_browser_session?email=…&url=%2Faccount".
  if (!target.empty() && target.front() == L'/') {
    cracked.host = service.host;
    cracked.path = target;
  } else {
    cracked = Internet::CrackUrl(target);
  }
  // Leaving /client_browser_session unchanged keeps a wrapped URL from being wrapped again.
  if (cracked.host != service.host || cracked.path == L"/client_browser_session")
    return target;
  return base + L"/client_browser_session" + L"?email=" + Encode(email_) + L"&client_id=" +
         Encode(System::client_id()) + L"&al=" + Encode(auto_login_token_) + L"&url=" +
         Encode(target);
}

bool UserSession::OpenBrowserSession(const std::wstring& target) const {
  std::wstring url;
  // Stays unknown when cracking throws, so the check below refuses the target.
  std::int32_t scheme = INTERNET_SCHEME_UNKNOWN;
  try {
    url = MakeBrowserSessionUrl(target);
    scheme = Internet::CrackUrl(url).scheme_id;
  } catch (const std::exception& error) {
    QB_LOG(2) << L"Not a URL to open, e:" << error;
  }
  if (scheme != INTERNET_SCHEME_HTTP && scheme != INTERNET_SCHEME_HTTPS) {
    QB_LOG(2) << L"Only web pages are opened in the browser: " << UrlForLog(target);
    return false;
  }
  // An unchanged URL carries no sign-in token and is opened directly; ShellExecute results above
  // 32 mean success.
  if (url == target)
    return Win32::ShellExecuteW(nullptr, nullptr, url.c_str(), nullptr, nullptr, kShowNormal) > 32;
  const fs::path page = WriteForwardingPage(url);
  if (page.empty()) {
    QB_LOG(1) << L"Couldn't write the page that opens the browser session";
    return false;
  }
  {
    // The method is const and may run on several threads, so the list is changed under its lock;
    // the destructor deletes every page in it.
    std::lock_guard guard(pages_lock_);
    forwarding_pages_.push_back(page);
  }
  return Win32::ShellExecuteW(nullptr, nullptr, FromPath(page).c_str(), nullptr, nullptr,
                              kShowNormal) > 32;
}

std::wstring UserSession::MakeUserHeader() const {
  return MakeCredentialsJson(email_, user_token_);
}

}  // namespace Quillbeacon
