/*
 * Keeps one session's open connections in a list guarded by one mutex. Connect hands out a
 * matching entry with its reference count raised, or opens and records a new connection;
 * Disconnect lowers the count and then sweeps. Entries are matched by the full key, so different
 * credentials never share a connection, while the log shows only the key without credentials.
 * Closing is lazy: an entry with no references stays until a later Disconnect finds it idle past
 * kIdleLimit, or until the pool is destroyed.
 */
#include "LibInternet/InternetConnectionPool.h"

#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibInternet/CurlTransport.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;

void CloseConnection(Internet::Connection connection) {
  delete connection;
}

}  // namespace

// Example: one second after 1970 gives 116444736000000000 + 10000000.
std::int64_t GetSystemTimeAsFileTime() {
  const auto since_1970 = GetClock().Now().time_since_epoch();
  return kUnixEpochAsFileTime +
         std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100;
}

Internet::ConnectionPool::ConnectionPool() = default;

Internet::ConnectionPool::~ConnectionPool() {
  std::lock_guard guard(lock_);
  for (Entry& entry : entries_) {
    CloseConnection(entry.connection);
    QB_LOG(3) << L"Connection '" << entry.log_key << L"' closed.";
  }
  entries_.clear();
}

std::wstring Internet::ConnectionPool::MakeKey(const Url& url) {
  std::wstring key = url.scheme + L"://";
  if (!url.user.empty())
    key += url.user + L":" + url.password + L"@";
  return key + url.host + L":" + std::to_wstring(url.port);
}

std::wstring Internet::ConnectionPool::MakeLogKey(const Url& url) {
  return url.scheme + L"://" + url.host + L":" + std::to_wstring(url.port);
}

Internet::Connection Internet::ConnectionPool::Connect(const Url& url) {
  std::lock_guard guard(lock_);
  const std::wstring key = MakeKey(url);
  const std::wstring log_key = MakeLogKey(url);
  // A hit refreshes the time stamp and adds a reference. The lock is held throughout, including
  // while a new connection is built.
  for (Entry& entry : entries_) {
    if (entry.key == key) {
      entry.time_stamp = GetSystemTimeAsFileTime();
      const std::int32_t references = ++entry.references;
      QB_LOG(3) << L"Connection '" << log_key << L"' retrieved from the cache with " << references
                << L" references now.";
      return entry.connection;
    }
  }

  // This raises for schemes other than FTP, Gopher, HTTP and HTTPS before anything is opened.
  const DWORD service = ServiceTypeFromSchemeId(url.scheme_id);
  Connection connection = nullptr;
  try {
    connection = new detail::Connection(url, service);
  } catch (const std::bad_alloc&) {
    Raise(WindowsError(ERROR_NOT_ENOUGH_MEMORY, L"InternetConnect"));
  }
  // A connection that can't be recorded is still handed out; Disconnect won't find it and closes
  // it at once.
  try {
    entries_.emplace_back(key, log_key, GetSystemTimeAsFileTime(), connection);
    QB_LOG(3) << L"Connection '" << log_key << L"' added to the cache.";
  } catch (const std::bad_alloc&) {
    QB_LOG(2) << L"Connection '" << log_key << L"' couldn't be cached.";
  }
  return connection;
}

void Internet::ConnectionPool::Disconnect(Connection connection) {
  std::lock_guard guard(lock_);
  auto found = entries_.begin();
  while (found != entries_.end() && found->connection != connection)
    ++found;
  if (found == entries_.end()) {
    CloseConnection(connection);
    return;
  }
  // Reaching zero doesn't close the connection. One handed out at t and returned at t + 70 s is
  // already past 60 s and closes in this very Sweep; one returned at t + 10 s stays.
  const std::int32_t references = --found->references;
  QB_LOG(3) << L"Connection '" << found->log_key << L"' has " << references
            << L" remaining references.";
  Sweep();
}

void Internet::ConnectionPool::Sweep() {
  const std::int64_t now = GetSystemTimeAsFileTime();
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (entry->references == 0 && now - entry->time_stamp > kIdleLimit) {
      CloseConnection(entry->connection);
      QB_LOG(3) << L"Connection '" << entry->log_key << L"' closed.";
      entry = entries_.erase(entry);
    } else {
      ++entry;
    }
  }
}

std::size_t Internet::ConnectionPool::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace Quillbeacon
