#pragma once
// Answers of the web service kept for the pages, in two ways: answers that carry a version are
// stored in the user's `ServiceCache` table (one row per path and query), so a page that knows
// a version is answered locally; and the service root with the resources it names is fetched
// ahead of time on five threads, for the first page requests to take.
//
// A pending pre-fetch is shared between the map, the task that fills it and the caller that
// takes it; its status and completion are read and written under the cache's lock, which is
// never held during a fetch, a database statement or a wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "LibDatabase/Server.h"
#include "LibInternet/Internet.h"
#include "LibThread/PriorityPool.h"
#include "LibThread/WeakRef.h"
#include "Quillbeacon/Environment/Environment.h"

namespace Quillbeacon {

class ServiceCache {
 public:
  // What TakePreFetched answers when there is nothing to take; also the status of a pre-fetch
  // that failed without an answer.
  static constexpr std::int32_t kNoAnswer = 999;
  static constexpr std::size_t kThreads = 5;
  // TakePreFetched waits at most this long for a fetch still running, then answers kNoAnswer.
  static constexpr std::chrono::seconds kTakeWaitLimit{120};

  // Creates the table; pre-fetches go to the environment's service URL, on its HTTP sessions,
  // with the e-mail and token as the user's credentials. The server must be open and outlive
  // this.
  ServiceCache(Database::Server& database, const std::wstring& email, const std::wstring& token,
               const Environment& environment);
  // Drops the pre-fetches not started yet, cancels the running ones and waits for them.
  virtual ~ServiceCache();
  ServiceCache(const ServiceCache&) = delete;
  ServiceCache& operator=(const ServiceCache&) = delete;

  // Appends the stored answer for the URL's path and query with at least that version (UTF-8);
  // true when there was one.
  bool Get(const Internet::Url& url, std::int32_t minimum_version, std::ostream& out);
  // Stores the stream's whole text (UTF-8) for the URL's path and query with the version,
  // replacing what was stored for them, whatever its version.
  void Put(const Internet::Url& url, std::int32_t version, std::istream& answer);

  // Starts a pre-fetch of the service root "/", unless one is still running; when it answers,
  // the path of the "uri" of each named member of its "user" object is pre-fetched too.
  void PreFetch(std::vector<std::wstring> names);
  // The pre-fetched answer of the path, moved into `out`, and its status, waiting for a fetch
  // still running; kNoAnswer when there is none. A taken answer is gone from the cache.
  std::int32_t TakePreFetched(const std::wstring& path, std::stringstream& out);

 private:
  struct PreFetchData {
    Internet::Url url;
    std::vector<std::wstring> names;  // the root's only
    std::stringstream answer;
    std::int32_t status = kNoAnswer;  // under lock_
    bool done = false;                // under lock_
  };

  void StartPreFetch(const std::wstring& path, std::vector<std::wstring> names);
  void RunPreFetch(const std::wstring& path, PreFetchData& entry);
  void PreFetchFollowUps(const PreFetchData& root);

  Database::Server* database_;
  Internet::Url url_;
  HttpSessionFactory http_sessions_;
  std::mutex lock_;
  std::condition_variable finished_;
  std::map<std::wstring, std::shared_ptr<PreFetchData>> pending_;
  std::unique_ptr<PriorityPool> pool_;
  // Tasks hold the cache weakly; its token ends their requests when the cache goes.
  WeakRefFactory<ServiceCache> weak_factory_{this};
};

}  // namespace Quillbeacon
