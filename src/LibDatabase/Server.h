#pragma once
// One SQLite database file and the right to use it. Every statement runs through a Connection,
// which holds the server's lock for its whole life, so the statements of one operation (and its
// transaction) never interleave with another thread's. The lock is re-entrant.
//
// Every failure raises Exception (code 0) whose text is SQLite's message; LastFailure tells what
// kind of failure it was.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "LibThread/CriticalSection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Quillbeacon::Database {

// SQLite's message for the last failure on the handle.
std::wstring GetErrorText(sqlite3* handle);

// SQLite's primary result code (SQLITE_CORRUPT, SQLITE_NOTADB, SQLITE_FULL, ...) of the last
// failure SQLite reported to a Statement or to Server::Open on the calling thread; SQLITE_OK (0)
// before the first. The exception raised for it carries SQLite's text only: a caller that must
// answer by the kind of failure reads this right after catching.
int LastFailure();

namespace detail {
// Records SQLite's result code for LastFailure; for this library's own files.
void SetLastFailure(int result);
}  // namespace detail

// Creates the folder with its missing parents, each new one readable by the owner only, and
// takes group and other access away from the folder itself when it already exists. Raises
// WindowsError when a part cannot be created, is not a folder, or belongs to another user.
void CreatePrivateFolder(const std::wstring& path);

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Opens the database file, creating it (mode 0600) when missing. The file is written ahead
  // (WAL) and every commit is synced before it returns, so a committed change survives both a
  // crash of the program and a loss of power. A statement that finds the file locked by another
  // connection waits up to 10 s for it; so does the switch to WAL, which SQLite would otherwise
  // refuse at once while another process is writing the new file (several processes opening a
  // new file together). A failure leaves the server without a handle.
  void Open(const std::wstring& path);

  bool IsOpen() const { return handle_ != nullptr; }
  // Whether the file is written ahead (WAL): false where the file system cannot share memory
  // between connections and SQLite kept its rollback journal.
  bool written_ahead() const { return written_ahead_; }

  // Prepared statements are kept for the next Statement of the same SQL text, up to this many
  // texts; the rest are finalized when their Statement ends. A kept statement is reset and its
  // parameters cleared, so it holds no lock and no value of the last use. SQLite prepares a
  // kept statement again by itself when the schema has changed since (a table dropped and made
  // anew, a column added), so it never runs against a stale plan; Open and the destructor
  // finalize every kept statement before the file is closed.
  static constexpr std::size_t kMaxKeptStatements = 64;

  // Statements kept now, for tests.
  std::size_t kept_statements();

 private:
  friend class Connection;
  friend class Statement;

  void Close();
  // Under the lock: a kept statement of the text, or null; the caller owns it.
  sqlite3_stmt* TakeStatement(const std::wstring& sql);
  // Under the lock: resets the statement and keeps it, or finalizes it when the text is kept
  // already or the cache is full.
  void KeepStatement(const std::wstring& sql, sqlite3_stmt* statement);

  sqlite3* handle_ = nullptr;
  bool written_ahead_ = false;
  // Re-entrant because a Connection is made again by a thread that holds one: a table's helper
  // takes its own Connection inside its caller's (and so inside the caller's transaction), and
  // Open sets the file up through a Connection while it holds the lock.
  CriticalSection lock_;
  // Under lock_.
  std::unordered_map<std::wstring, sqlite3_stmt*> kept_;
};

// Holds the server's lock from construction to destruction. Statements made on a connection
// must die before it; a connection must die before its server.
class Connection {
 public:
  explicit Connection(Server& server);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }
  Server& server() const { return *server_; }

  // The row id the last INSERT on the file made.
  std::int64_t last_insert_id() const;
  // Rows the last INSERT, UPDATE or DELETE changed.
  int changes() const;

  // Runs one statement without rows: prepare, one step, finalize.
  void Execute(const std::wstring& sql);
  // The same with the text bound to parameter 1.
  void Execute(const std::wstring& sql, const std::wstring& text);

 private:
  Server* server_;
  sqlite3* handle_;
  CriticalSection* lock_;
  ScopedLock scoped_lock_;
};

// "BEGIN TRANSACTION" on construction. Commit() makes the work permanent; a scope left without
// Commit() (by an exception, or by mistake) rolls the work back. A failing COMMIT rolls back
// before its error propagates, so the connection is never left inside a transaction. The
// destructor never throws: a failed rollback is logged.
//
// A transaction that will write while other processes may write the same file begins
// Immediate: it takes the write lock at once, waiting its turn, where a deferred one that reads
// first would fail at its first write when another process wrote in between.
class Transaction {
 public:
  enum class Begin { Deferred, Immediate };

  explicit Transaction(Connection& connection, Begin begin = Begin::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void Commit();

 private:
  void RollBack() noexcept;

  Connection* connection_;
  bool open_ = true;
  int uncaught_at_start_;
};

// Writes of several threads made durable by one synced commit. Each caller's work runs in a
// savepoint of its own inside a transaction shared with the callers that came while the
// previous group's commit was being synced, so a busy database pays one sync per group instead
// of one per caller. Run returns once the commit that holds the work is synced, and raises what
// the work raised (nothing of that work is kept; the others of its group are) or, when the
// group's commit fails, the commit's failure (nothing of the group is kept).
//
// The work runs on the thread leading the group, which may be another caller's, with the
// server's lock held; it must not wait for other threads, nor begin a Transaction of its own (it
// is already inside one). A caller must not hold a Connection of the same server.
class GroupCommit {
 public:
  explicit GroupCommit(Server& server) : server_(&server) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  void Run(const std::function<void(Connection&)>& work);

  // Callers waiting for the next group to start.
  std::size_t waiting() const;

 private:
  struct Member {
    const std::function<void(Connection&)>* work;
    std::exception_ptr failure;
    bool done = false;
  };

  void Commit(const std::vector<Member*>& group);
  // Gives each member without a failure of its own an Exception of the code and text.
  static void FailTheRest(const std::vector<Member*>& group, std::int32_t code,
                          const std::wstring& text);

  Server* server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Member*> waiting_;
  bool leading_ = false;
};

}  // namespace Quillbeacon::Database
