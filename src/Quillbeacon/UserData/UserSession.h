#pragma once
// Everything that belongs to the signed-in user: the identity the web service returned, a
// folder of the user's own under the data folder, the user's database ("Quillbeacon.dat")
// with its schema version, and the four tables in it. Built when a sign-in is accepted and
// destroyed at sign-out; its folder and database stay for the next sign-in.
//
// Building it fails with an exception (a missing or mistyped member of the user object, a
// database that cannot be opened or upgraded, or one written by a newer program); nothing of
// it is left open then.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "LibDatabase/Server.h"
#include "LibInternet/Internet.h"
#include "LibThread/WeakRef.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/UserData/ImageCache.h"
#include "Quillbeacon/UserData/PreferencesTable.h"
#include "Quillbeacon/UserData/ServiceCache.h"
#include "Quillbeacon/UserData/WorkQueueTable.h"

namespace Quillbeacon {

class UserSession {
 public:
  static constexpr std::int32_t kSchemaVersion = 1;
  static constexpr const wchar_t* kNullBundleGuid = L"{00000000-0000-0000-0000-000000000000}";
  static constexpr const wchar_t* kDatabaseName = L"Quillbeacon.dat";
  // The worker's priority of a refresh of the service cache, that of upload steps.
  static constexpr int kRefreshPriority = 50;

  // Reads "email", "token", "auto_login_token", "name" and "address_book"'s "uri" from the
  // user object, opens (or creates) the user's database in the environment's data folder,
  // brings its schema up to date and makes the tables. Runs on the UI thread; the dispatcher
  // must outlive the session.
  UserSession(const json::Object& user, Dispatch& dispatch, Environment environment);
  // A refresh in flight is cancelled and waited for, one not yet started dropped; then the
  // tables go (work queue, service cache, preferences, image cache) and the database is closed.
  ~UserSession();
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  // The name of a user's folder: the e-mail as it stands, unless it holds a "/", "\", NUL,
  // "%" or "..", or is "."; then every byte that is not an ASCII letter, digit or one of
  // "-_~@+" is written as "%" and two hex digits, which keeps it inside the data folder and
  // apart from every other e-mail's folder. An empty e-mail is refused.
  static std::wstring FolderNameForEmail(const std::wstring& email);

  const std::wstring& email() const { return email_; }
  const std::wstring& user_token() const { return user_token_; }
  const std::wstring& auto_login_token() const { return auto_login_token_; }
  const std::wstring& name() const { return name_; }
  const Internet::Url& address_book_url() const { return address_book_url_; }
  const std::filesystem::path& database_path() const { return database_path_; }
  // The environment the session was made in.
  const Environment& environment() const { return environment_; }

  Database::Server& database() { return database_; }
  ImageCache& image_cache() { return *image_cache_; }
  PreferencesTable& preferences() { return *preferences_; }
  ServiceCache& service_cache() { return *service_cache_; }
  WorkQueueTable& work_queue() { return *work_queue_; }

  // Records the photos of an arriving bundle in the image cache and queues their copies.
  void CachePhotos(const json::Array& photos);
  // The path of the photo's cached copy, copied or downloaded first when needed.
  std::wstring LoadImage(const std::wstring& id);
  // Fetches the address book and stores it in the service cache when it carries a version
  // above 0. The user's credentials go with it only to the web service's own origin. Failures
  // after the request are swallowed.
  void RefreshServiceCache();
  // UI thread: RefreshServiceCache after the delay, its request on the dispatcher's worker, so
  // that a service that does not answer never holds the UI thread. Nothing when a refresh is
  // pending already (its timer armed, or queued on the worker), so many calls make one refresh.
  void RefreshServiceCacheLater(Platform::UINT delay_ms);

  // A page of the web service, wrapped so that it opens in the browser signed in; any other
  // target, and the wrapping page itself, unchanged.
  std::wstring MakeBrowserSessionUrl(const std::wstring& target) const;
  // Opens MakeBrowserSessionUrl(target) in the user's browser. Only http and https URLs are
  // opened; false when the target is refused or the opener could not start. A URL that signs
  // in is never handed to the opener itself, whose arguments (and the browser's) every local
  // user can read: the opener gets a page that forwards to it, written for the user alone
  // (0600) in the runtime folder ("open-<uuid>.html"), and kept until the session ends.
  bool OpenBrowserSession(const std::wstring& target) const;
  // The "X-Quillbeacon-User" text: "email", "user_token" and "client_id", in this order.
  std::wstring MakeUserHeader() const;

 private:
  void UpdateSchema();
  // Worker: the refresh RefreshServiceCacheLater queued.
  void RunPendingRefresh();

  const Environment environment_;
  std::wstring email_;
  std::filesystem::path database_path_;
  std::wstring user_token_;
  std::wstring auto_login_token_;
  std::wstring name_;
  Internet::Url address_book_url_;
  Database::Server database_;
  std::unique_ptr<ImageCache> image_cache_;
  std::unique_ptr<PreferencesTable> preferences_;
  std::unique_ptr<ServiceCache> service_cache_;
  std::unique_ptr<WorkQueueTable> work_queue_;
  Dispatch& dispatch_;
  mutable std::mutex pages_lock_;
  mutable std::vector<std::filesystem::path> forwarding_pages_;  // under pages_lock_
  std::mutex refresh_lock_;
  bool refresh_pending_ = false;          // under refresh_lock_
  Platform::UINT_PTR refresh_timer_ = 0;  // UI thread only
  // The refresh's timer and task hold the session weakly; its token ends the refresh's request.
  WeakRefFactory<UserSession> weak_factory_{this};
};

}  // namespace Quillbeacon
