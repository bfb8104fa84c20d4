/*
 * Keeps service answers in the ServiceCache table, keyed by URL path and query string and tagged
 * with a version, and pre-fetches answers on a thread pool. PreFetch starts the fetch of the root
 * path, and when that answers 200, one fetch is started for each named service's uri path.
 * TakePreFetched hands each fetch over once, waiting for it when it is still running. pending_ is
 * shared between callers and pool tasks under lock_, and each entry is a shared_ptr held by both
 * the map and its task.
 */
#include "Quillbeacon/UserData/ServiceCache.h"

#include <iterator>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "LibService/ServiceRequest.h"

namespace Quillbeacon {

namespace {

constexpr const wchar_t* kAccept = L"application/json,application/javascript";

}  // namespace

ServiceCache::ServiceCache(Database::Server& database, const std::wstring& email,
                           const std::wstring& token, const Environment& environment)
    : database_(&database), http_sessions_(environment.http_sessions()) {
  {
    Database::Connection connection(*database_);
    connection.Execute(
        L"CREATE TABLE IF NOT EXISTS ServiceCache (url TEXT NOT NULL, query_string TEXT NOT NULL, "
        L"version INTEGER, date_modified TEXT, data TEXT)");
  }
  // Every pre-fetch copies url_, so each request carries these credentials whatever path it asks
  // for.
  url_ = MakeCredentialedUrl(environment.configuration().service_url(), email, token);
  pool_ = std::make_unique<PriorityPool>(kThreads);
}

ServiceCache::~ServiceCache() {
  // The token is cancelled first so that StartPreFetch refuses new work and running requests end
  // under their ScopedCancellation. Only then is the pool dropped, and entries left in the map are
  // marked done with every waiter woken.
  weak_factory_.Invalidate();
  pool_.reset();
  std::lock_guard guard(lock_);
  for (auto& [path, entry] : pending_)
    entry->done = true;
  finished_.notify_all();
}

bool ServiceCache::Get(const Internet::Url& url, std::int32_t minimum_version, std::ostream& out) {
  Database::Connection connection(*database_);
  // A row whose version is below minimum_version counts as missing: with version 2 stored,
  // Get(url, 3, out) answers false.
  Database::Query query(
      connection, L"SELECT data FROM ServiceCache WHERE (url=? AND query_string=? AND version>=?)");
  query.BindText(1, url.path);
  query.BindText(2, url.extra);
  query.BindInt(3, minimum_version);
  if (!query.Step())
    return false;
  out << ToUtf8(query.GetText(0));
  return true;
}

// The lookup and the write share one transaction, so they commit together. The update does not
// compare versions: a Put of version 1 over a row of version 5 lowers it to 1.
void ServiceCache::Put(const Internet::Url& url, std::int32_t version, std::istream& answer) {
  const std::string text{std::istreambuf_iterator<char>(answer), std::istreambuf_iterator<char>()};
  Database::Connection connection(*database_);
  Database::Transaction transaction(connection);
  bool exists;
  {
    Database::Query query(connection,
                          L"SELECT data FROM ServiceCache WHERE (url=? AND query_string=?)");
    query.BindText(1, url.path);
    query.BindText(2, url.extra);
    exists = query.Step();
  }
  if (exists) {
    Database::Command update(connection,
                             L"UPDATE ServiceCache SET version=?, date_modified=DATETIME('NOW'), "
                             L"data=? WHERE (url=? AND query_string=?)");
    update.BindInt(1, version);
    update.BindUtf8(2, text);
    update.BindText(3, url.path);
    update.BindText(4, url.extra);
    update.Step();
  } else {
    Database::Command insert(connection,
                             L"INSERT INTO ServiceCache (url, query_string, version, "
                             L"date_modified, data) VALUES (?, ?, ?, DATETIME('NOW'), ?)");
    insert.BindText(1, url.path);
    insert.BindText(2, url.extra);
    insert.BindInt(3, version);
    insert.BindUtf8(4, text);
    insert.Step();
  }
  transaction.Commit();
}

void ServiceCache::PreFetch(std::vector<std::wstring> names) {
  StartPreFetch(L"/", std::move(names));
}

void ServiceCache::StartPreFetch(const std::wstring& path, std::vector<std::wstring> names) {
  std::lock_guard guard(lock_);
  if (weak_factory_.token().IsCancelled())
    return;
  const auto found = pending_.find(path);
  // A fetch still running serves the path; a finished one is replaced by a fresh fetch.
  if (found != pending_.end() && !found->second->done)
    return;
  auto entry = std::make_shared<PreFetchData>();
  entry->url = url_;
  entry->url.path = path;
  entry->url.extra.clear();
  entry->names = std::move(names);
  // This replaces a finished entry in the map, while a taker that already holds the old shared_ptr
  // keeps it alive.
  pending_[path] = entry;
  // The task holds the entry itself: a caller may take it from the map before the task runs,
  // and then waits for this fetch.
  pool_->Schedule(0, BindWeak(weak_factory_.GetWeakRef(), [path, entry](ServiceCache& self) {
                    self.RunPreFetch(path, *entry);
                  }));
}

void ServiceCache::RunPreFetch(const std::wstring& path, PreFetchData& entry) {
  // The status stays kNoAnswer when the request throws, including when the token cancels it.
  std::int32_t status = kNoAnswer;
  try {
    ScopedCancellation cancellation(weak_factory_.token());
    ServiceRequest request;
    request.method = L"GET";
    request.target = entry.url;
    request.sessions = http_sessions_;
    status = request(entry.answer, kAccept);
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't pre-fetch " << path << L", e:" << error;
  }
  // Follow-ups are started before the root entry is marked done, so when a taker sees "/" done,
  // every follow-up path is already in pending_. They also run before lock_ is taken, because
  // StartPreFetch takes that non-re-entrant mutex itself.
  if (status == 200 && !entry.names.empty() && path == L"/")
    PreFetchFollowUps(entry);
  std::lock_guard guard(lock_);
  entry.status = status;
  entry.done = true;
  finished_.notify_all();
}

void ServiceCache::PreFetchFollowUps(const PreFetchData& root) {
  try {
    const json::Object answer = json::Parse(root.answer.str());
    const json::Object user = answer[L"user"].AsObject();
    for (const std::wstring& name : root.names) {
      if (!user.Has(name))
        continue;
      const json::Object service = user[name].AsObject();
      if (service.Empty() || !service.Has(L"uri"))
        continue;
      const std::wstring uri = service[L"uri"].AsString();
      if (uri.empty())
        continue;
      // Only the path: the service's own host and the cache's credentials are used.
      const std::wstring path = Internet::CrackUrl(uri).path;
      if (!path.empty())
        StartPreFetch(path, {});
    }
  } catch (const std::exception& error) {
    QB_LOG(2) << L"No follow-up pre-fetches, e:" << error;
  }
}

std::int32_t ServiceCache::TakePreFetched(const std::wstring& path, std::stringstream& out) {
  std::unique_lock lock(lock_);
  const auto found = pending_.find(path);
  if (found == pending_.end())
    return kNoAnswer;
  const std::shared_ptr<PreFetchData> entry = found->second;
  // The entry is erased before the wait, so a second call for the path answers kNoAnswer. The
  // local shared_ptr keeps the entry alive while its task still writes into it, and the swap hands
  // over the buffer without copying.
  pending_.erase(found);
  if (!finished_.wait_for(lock, kTakeWaitLimit, [&] { return entry->done; })) {
    QB_LOG(2) << L"Pre-fetch of " << path << L" still running; not waiting for it any longer.";
    return kNoAnswer;
  }
  out.swap(entry->answer);
  return entry->status;
}

}  // namespace Quillbeacon
