#pragma once
// The server connections of one `Internet` session, kept for reuse. A connection is found by
// its key: scheme "://" [user ":" password "@"] host ":" port. An idle connection (no request
// using it) older than 60 seconds is closed by the next Disconnect; the time stamp is set when
// a connection is handed out, not when it comes back. Keys are logged without user and password.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "LibInternet/Internet.h"

namespace Quillbeacon {

class Internet::ConnectionPool {
 public:
  ConnectionPool();
  // Closes every pooled connection, whatever its references.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Finds a connection for the URL's scheme, credentials, host and port, or opens one.
  Connection Connect(const Url& url);
  // Hands a connection back; one the pool does not hold is closed at once.
  void Disconnect(Connection connection);

  // The key of a URL, and the same without user and password for the log.
  static std::wstring MakeKey(const Url& url);
  static std::wstring MakeLogKey(const Url& url);

  // Idle connections older than this are closed (100-nanosecond units, as the time stamps).
  static constexpr std::int64_t kIdleLimit = 600000000;

  // Entries in list order, for tests.
  std::size_t size() const;

 private:
  struct Entry {
    std::wstring key;
    std::wstring log_key;
    std::atomic<std::int32_t> references;
    std::int64_t time_stamp;
    Connection connection;

    Entry(std::wstring k, std::wstring lk, std::int64_t now, Connection c)
        : key(std::move(k)),
          log_key(std::move(lk)),
          references(1),
          time_stamp(now),
          connection(c) {}
  };

  // Closes idle connections older than the limit.
  void Sweep();

  mutable std::mutex lock_;
  std::list<Entry> entries_;
};

// The system time in 100-nanosecond units since 1601 (UTC), from the process clock.
std::int64_t GetSystemTimeAsFileTime();

}  // namespace Quillbeacon
