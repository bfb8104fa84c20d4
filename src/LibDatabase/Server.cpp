#include "LibDatabase/Server.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>
#include <thread>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "Platform/Posix/PrivateFile.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Database {

namespace {

constexpr int kBusyTimeoutMs = 10000;

thread_local int last_failure = SQLITE_OK;

// SQLite creates the file with the process's umask and gives its journal and WAL files the
// file's own mode, so creating it private first keeps all of them private. Anything but a plain
// file or a link at the path (a fifo would hold SQLite's first read for ever) fails the open as
// a file SQLite cannot open; a link is refused by SQLite's own open, and other failures are
// left for it to report in its own words.
void PrepareDatabaseFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:"))
    return;
  if (Platform::OpenPrivateFile(path.c_str(), O_RDWR))
    return;
  if (errno == EINVAL || errno == ENXIO) {
    detail::SetLastFailure(SQLITE_CANTOPEN);
    Raise(Exception(FromUtf8Lenient(sqlite3_errstr(SQLITE_CANTOPEN))));
  }
}

// Asks for WAL and answers whether the file is written ahead now. Switching a new file to WAL
// takes an exclusive lock, which SQLite refuses at once (without its busy handler) while another
// process opens the same new file: that is waited out as any other lock is.
bool SwitchToWriteAhead(sqlite3* handle) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  while (true) {
    std::string mode;
    const auto read_mode = [](void* out, int columns, char** values, char**) {
      if (columns > 0 && values[0] != nullptr)
        *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    const int result = sqlite3_exec(handle, "PRAGMA journal_mode=WAL", read_mode, &mode, nullptr);
    if (result == SQLITE_OK)
      return mode == "wal";
    if ((result & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      detail::SetLastFailure(result);
      Raise(Exception(GetErrorText(handle)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int LastFailure() {
  return last_failure;
}

void detail::SetLastFailure(int result) {
  last_failure = result & 0xFF;
}

std::wstring GetErrorText(sqlite3* handle) {
  // Lenient: the text of an error must never raise a second one.
  return FromUtf8Lenient(sqlite3_errmsg(handle));
}

void CreatePrivateFolder(const std::wstring& path) {
  if (!Platform::CreatePrivateFolder(ToPath(path))) {
    Raise(WindowsError::FromLastError(L"Couldn't create the folder " + path));
  }
}

Server::~Server() {
  Close();
}

void Server::Close() {
  for (const auto& [sql, statement] : kept_)
    sqlite3_finalize(statement);
  kept_.clear();
  if (handle_ == nullptr)
    return;
  sqlite3_close(handle_);
  handle_ = nullptr;
  written_ahead_ = false;
}

std::size_t Server::kept_statements() {
  ScopedLock lock(lock_);
  return kept_.size();
}

sqlite3_stmt* Server::TakeStatement(const std::wstring& sql) {
  const auto found = kept_.find(sql);
  if (found == kept_.end())
    return nullptr;
  sqlite3_stmt* statement = found->second;
  kept_.erase(found);
  return statement;
}

void Server::KeepStatement(const std::wstring& sql, sqlite3_stmt* statement) {
  if (statement == nullptr)
    return;
  // A statement that stopped before its last row would otherwise keep its read transaction.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (handle_ == nullptr || kept_.size() >= kMaxKeptStatements ||
      !kept_.emplace(sql, statement).second)
    sqlite3_finalize(statement);
}

void Server::Open(const std::wstring& path) {
  ScopedLock lock(lock_);
  Close();
  const std::string utf8_path = ToUtf8(path);
  PrepareDatabaseFile(utf8_path);
  sqlite3* handle = nullptr;
  if (const int result = sqlite3_open_v2(
          utf8_path.c_str(), &handle,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
      result != SQLITE_OK) {
    detail::SetLastFailure(result);
    const std::wstring text = GetErrorText(handle);
    sqlite3_close(handle);
    Raise(Exception(text));
  }
  // Another connection to the file (another program, or a second instance that was started
  // against the rules) makes a statement wait for its lock instead of failing at once.
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  handle_ = handle;
  try {
    // Each commit appends to the log and syncs it once; FULL keeps a commit that has returned
    // through a power loss as well as a crash. Where WAL is unavailable SQLite keeps its
    // rollback journal, which FULL makes just as durable.
    written_ahead_ = SwitchToWriteAhead(handle_);
    Connection connection(*this);
    connection.Execute(L"PRAGMA synchronous=FULL");
  } catch (...) {
    Close();
    throw;
  }
}

Connection::Connection(Server& server)
    : server_(&server), handle_(server.handle_), lock_(&server.lock_), scoped_lock_(*lock_) {}

std::int64_t Connection::last_insert_id() const {
  return sqlite3_last_insert_rowid(handle_);
}

int Connection::changes() const {
  return sqlite3_changes(handle_);
}

void Connection::Execute(const std::wstring& sql) {
  Command command(*this, sql);
  command.Step();
}

void Connection::Execute(const std::wstring& sql, const std::wstring& text) {
  Command command(*this, sql);
  command.BindText(1, text);
  command.Step();
}

Transaction::Transaction(Connection& connection, Begin begin)
    : connection_(&connection), uncaught_at_start_(std::uncaught_exceptions()) {
  connection_->Execute(begin == Begin::Immediate ? L"BEGIN IMMEDIATE TRANSACTION"
                                                 : L"BEGIN TRANSACTION");
}

Transaction::~Transaction() {
  if (!open_)
    return;
  if (std::uncaught_exceptions() <= uncaught_at_start_) {
    QB_LOG(1) << L"Transaction left without a commit; rolling it back.";
  }
  RollBack();
}

void Transaction::Commit() {
  open_ = false;
  try {
    connection_->Execute(L"COMMIT TRANSACTION");
  } catch (...) {
    RollBack();
    throw;
  }
}

void Transaction::RollBack() noexcept {
  open_ = false;
  // Some failures (a full disk, an I/O error) make SQLite end the transaction itself.
  if (sqlite3_get_autocommit(connection_->handle()) != 0)
    return;
  try {
    connection_->Execute(L"ROLLBACK TRANSACTION");
  } catch (const std::exception& exception) {
    QB_LOG(1) << L"Couldn't roll back the transaction, e:" << exception;
  }
}

void GroupCommit::Run(const std::function<void(Connection&)>& work) {
  Member self{&work, nullptr, false};
  std::unique_lock hold(mutex_);
  waiting_.push_back(&self);
  changed_.wait(hold, [&] { return self.done || !leading_; });
  if (!self.done) {
    // Everyone who came while the last group was syncing goes with this caller.
    leading_ = true;
    std::vector<Member*> group;
    group.swap(waiting_);
    hold.unlock();
    try {
      Commit(group);
    } catch (...) {
      // Only running out of memory while failing the group gets here; the group still ends,
      // or every later caller would wait for it for ever.
      for (Member* member : group) {
        if (!member->failure)
          member->failure = std::current_exception();
      }
    }
    hold.lock();
    for (Member* member : group)
      member->done = true;
    leading_ = false;
    changed_.notify_all();
  }
  if (self.failure)
    std::rethrow_exception(self.failure);
}

std::size_t GroupCommit::waiting() const {
  std::lock_guard hold(mutex_);
  return waiting_.size();
}

void GroupCommit::Commit(const std::vector<Member*>& group) {
  try {
    Connection connection(*server_);
    Transaction transaction(connection);
    for (Member* member : group) {
      connection.Execute(L"SAVEPOINT member");
      try {
        (*member->work)(connection);
        connection.Execute(L"RELEASE member");
      } catch (...) {
        member->failure = std::current_exception();
        // Some failures (a full disk, an I/O error) end the whole transaction: then the group
        // fails with this member's failure.
        if (sqlite3_get_autocommit(connection.handle()) != 0)
          throw;
        connection.Execute(L"ROLLBACK TO member");
        connection.Execute(L"RELEASE member");
      }
    }
    transaction.Commit();
  } catch (const std::exception& error) {
    const auto* known = dynamic_cast<const Exception*>(&error);
    FailTheRest(group, known != nullptr ? known->code() : 0, FromUtf8Lenient(error.what()));
  } catch (...) {
    FailTheRest(group, 0, L"The group's commit failed.");
  }
}

void GroupCommit::FailTheRest(const std::vector<Member*>& group, std::int32_t code,
                              const std::wstring& text) {
  // An object of its own for each: the members catch theirs on their own threads at once.
  for (Member* member : group) {
    if (!member->failure)
      member->failure = std::make_exception_ptr(Exception(code, text));
  }
}

}  // namespace Quillbeacon::Database
