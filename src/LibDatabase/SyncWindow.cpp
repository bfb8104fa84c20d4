#include "LibDatabase/SyncWindow.h"

#include <sqlite3.h>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"

namespace Quillbeacon::Database {

namespace {

// The connection's commits without a sync of the log for the life of the object; then synced
// in full again. The level cannot change inside a transaction, so this wraps one.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(Connection& connection) : connection_(&connection) {
    connection_->Execute(L"PRAGMA synchronous=NORMAL");
  }
  ~UnsyncedCommits() {
    try {
      connection_->Execute(L"PRAGMA synchronous=FULL");
    } catch (const std::exception& error) {
      // Only a transaction left open could refuse it; the next Run meets that first.
      QB_LOG(1) << L"Couldn't sync commits in full again, e:" << error;
    }
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  Connection* connection_;
};

}  // namespace

SyncWindow::~SyncWindow() {
  try {
    Flush();
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't sync the last commits, e:" << error;
  }
}

void SyncWindow::Run(const std::function<void(Connection&)>& work) {
  Connection connection(*server_);
  const bool sync =
      !server_->written_ahead() || !last_sync_ || GetClock().SteadyNow() - *last_sync_ >= window_;
  if (sync) {
    Transaction transaction(connection);
    work(connection);
    transaction.Commit();
    // Everything before it is in the log ahead of it, and synced with it.
    unsynced_ = false;
    last_sync_ = GetClock().SteadyNow();
    return;
  }
  {
    UnsyncedCommits unsynced(connection);
    Transaction transaction(connection);
    work(connection);
    transaction.Commit();
  }
  unsynced_ = true;
}

void SyncWindow::Flush() {
  Connection connection(*server_);
  if (!unsynced_)
    return;
  // The log's own file, synced as a commit syncs it.
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) !=
      SQLITE_OK) {
    Raise(Exception(GetErrorText(connection.handle())));
  }
  if (log != nullptr && log->pMethods != nullptr) {
    const int result = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (result != SQLITE_OK)
      Raise(Exception(L"Couldn't sync the database's log: " + std::to_wstring(result)));
  }
  unsynced_ = false;
  last_sync_ = GetClock().SteadyNow();
}

bool SyncWindow::unsynced() const {
  Connection connection(*server_);
  return unsynced_;
}

}  // namespace Quillbeacon::Database
