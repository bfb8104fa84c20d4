/*
 * Checks what Server and Transaction promise against real SQLite files in a temporary folder. Open
 * must refuse unusable paths and leave no handle, set WAL with FULL sync, keep files and folders
 * owner-only, and wait out other connections' locks. Transaction must commit for good, roll back
 * on throw or scope exit, and log rather than throw a failing rollback. Each ServerTest fixture
 * opens test.db and creates table t before its test, and ErrorOf turns a raised Exception into its
 * text, with empty meaning success.
 */
#include "LibDatabase/Server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"

namespace Quillbeacon::Database {
namespace {

using ::testing::StartsWith;

// Masks st_mode with 07777, which keeps the permission, setuid, setgid and sticky bits and drops
// the file type, so the result compares directly with 0600 or 0700. If stat fails, the failure is
// recorded and the zeroed struct gives 0.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Opens its own Connection on `server` and pastes `table` into the SQL. This is only fit for the
// fixed names the tests pass.
std::int64_t CountRows(Server& server, const wchar_t* table) {
  Connection connection(server);
  Query query(connection, std::wstring(L"SELECT COUNT(*) FROM ") + table);
  EXPECT_TRUE(query.Step());
  return query.GetInt64(0);
}

// Catches only Exception, so any other exception type escapes and fails the test. Returns an empty
// string when `action` raises nothing.
template <typename Action>
std::string ErrorOf(Action action) {
  try {
    action();
  } catch (const Exception& exception) {
    return exception.what();
  }
  return {};
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    server_.Open(path_.wstring());
    Connection connection(server_);
    connection.Execute(L"CREATE TABLE t (n INTEGER)");
  }

  Testing::TempFolder folder_;
  // Initialised after folder_ because members are built in declaration order, and it needs
  // folder_'s path.
  std::filesystem::path path_ = folder_ / "test.db";
  Server server_;
};

// The database is created first so link.db has a valid target. That lets the test show the link is
// refused, not that its target is missing.
TEST(ServerOpen, FailureLeavesNoHandle) {
  Testing::TempFolder folder;
  std::filesystem::create_directory(folder / "a-folder");
  Testing::WriteFile(folder / "not-a-database", std::string(4096, 'x'));
  {
    Server real;
    real.Open(FromPath(folder / "Zdjęcia 写真.db"));
  }
  // Recorded so the final check can show that opening through the link left the target untouched.
  const auto real_size = std::filesystem::file_size(folder / "Zdjęcia 写真.db");
  std::filesystem::create_symlink(folder / "Zdjęcia 写真.db", folder / "link.db");
  ASSERT_EQ(::mkfifo((folder / "fifo.db").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    const char* error;
    int failure;
  };
  // Each path must fail with this message and this LastFailure code, and leave the Server closed.
  const Case cases[] = {
      {folder / "a-folder", "unable to open database file", SQLITE_CANTOPEN},
      {folder / "missing" / "test.db", "unable to open database file", SQLITE_CANTOPEN},
      {folder / "not-a-database", "file is not a database", SQLITE_NOTADB},
      // Never followed, never waited on.
      {folder / "link.db", "unable to open database file", SQLITE_CANTOPEN},
      {folder / "fifo.db", "unable to open database file", SQLITE_CANTOPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Server server;
    EXPECT_EQ(ErrorOf([&] { server.Open(c.path.wstring()); }), c.error);
    EXPECT_EQ(LastFailure(), c.failure);
    EXPECT_FALSE(server.IsOpen());
  }
  EXPECT_EQ(std::filesystem::file_size(folder / "Zdjęcia 写真.db"), real_size);
  // No WAL log beside the link means Open never got as far as using it as a database.
  EXPECT_FALSE(std::filesystem::exists(folder / "link.db-wal"));
}

// Reads back the settings Open applied, through an ordinary Connection.
TEST_F(ServerTest, CommitsAreWrittenAheadAndSyncedInFull) {
  Connection connection(server_);
  Query mode(connection, L"PRAGMA journal_mode");
  ASSERT_TRUE(mode.Step());
  EXPECT_EQ(mode.GetText(0), L"wal");
  Query synchronous(connection, L"PRAGMA synchronous");
  ASSERT_TRUE(synchronous.Step());
  EXPECT_EQ(synchronous.GetInt(0), 2);  // FULL
}

// Two connections to one file: a writer waits for the other's transaction to end instead of
// failing with "database is locked".
TEST_F(ServerTest, AWriterWaitsForAnotherConnectionsTransaction) {
  // A second Server on the same file stands in for another process's connection, with its own busy
  // timeout.
  Server other;
  other.Open(path_.wstring());
  {
    Connection connection(other);
    Query timeout(connection, L"PRAGMA busy_timeout");
    ASSERT_TRUE(timeout.Step());
    EXPECT_GE(timeout.GetInt(0), 1000);
  }
  std::promise<void> writing;
  std::string error;
  std::thread writer;
  {
    Connection connection(server_);
    // BEGIN IMMEDIATE takes the file's write lock at once, so the other Server's insert has to
    // wait until the COMMIT below.
    connection.Execute(L"BEGIN IMMEDIATE TRANSACTION");
    connection.Execute(L"INSERT INTO t VALUES (1)");
    writer = std::thread([&] {
      writing.set_value();
      error = ErrorOf([&] {
        Connection mine(other);
        mine.Execute(L"INSERT INTO t VALUES (2)");
      });
    });
    // The COMMIT comes only after the writer thread has started, so its insert meets the held lock
    // or follows the commit. Either way it must succeed.
    writing.get_future().wait();
    connection.Execute(L"COMMIT TRANSACTION");
  }
  writer.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(CountRows(server_, L"t"), 2);
}

TEST(ServerPrivacy, DatabaseFilesAreForTheOwnerOnly) {
  Testing::TempFolder folder;
  // With the process mask at 0, any narrowing to 0600 is Server's own doing and not the umask's.
  const mode_t saved = ::umask(0);  // the widest the process could ask for
  {
    Server server;
    server.Open((folder / "new.db").wstring());
    Connection connection(server);
    connection.Execute(L"CREATE TABLE t (n INTEGER)");
    EXPECT_EQ(ModeOf(folder / "new.db"), 0600u);
    // The WAL and shared-memory companion files must be narrowed as well as the main file.
    EXPECT_EQ(ModeOf(folder / "new.db-wal"), 0600u);
    EXPECT_EQ(ModeOf(folder / "new.db-shm"), 0600u);
  }
  // An existing, wider file is narrowed when it is opened, not only when it is created.
  Testing::WriteFile(folder / "old.db", "");
  ::chmod((folder / "old.db").c_str(), 0644);
  {
    Server server;
    server.Open((folder / "old.db").wstring());
    EXPECT_EQ(ModeOf(folder / "old.db"), 0600u);
  }
  ::umask(saved);
}

TEST(ServerPrivacy, FoldersAreForTheOwnerOnly) {
  Testing::TempFolder folder;
  const mode_t saved = ::umask(0);
  // Every missing level, the parent as well as the leaf, is created at 0700.
  CreatePrivateFolder((folder / "data" / "user@example.com").wstring());
  EXPECT_EQ(ModeOf(folder / "data"), 0700u);
  EXPECT_EQ(ModeOf(folder / "data" / "user@example.com"), 0700u);

  std::filesystem::create_directory(folder / "shared");
  ::chmod((folder / "shared").c_str(), 0755);
  // An existing 0755 folder is narrowed. Calling again on a folder that is already private must
  // not fail.
  CreatePrivateFolder((folder / "shared").wstring());
  EXPECT_EQ(ModeOf(folder / "shared"), 0700u);
  CreatePrivateFolder((folder / "shared").wstring());  // again: nothing to do
  ::umask(saved);

  // A path whose parent is a regular file cannot be created. The error must be WindowsError with a
  // non-zero code; any other exception type fails the test.
  Testing::WriteFile(folder / "file", "x");
  try {
    CreatePrivateFolder((folder / "file" / "user").wstring());
    ADD_FAILURE() << "no exception";
  } catch (const WindowsError& error) {
    EXPECT_THAT(error.what(), StartsWith("Couldn't create the folder "));
    EXPECT_NE(error.code(), 0);
  }
}

TEST_F(ServerTest, CommitMakesWorkPermanent) {
  {
    Connection connection(server_);
    Transaction transaction(connection);
    connection.Execute(L"INSERT INTO t (n) VALUES (1)");
    connection.Execute(L"INSERT INTO t (n) VALUES (2)");
    transaction.Commit();
  }
  Server fresh;
  // A separate Server reading 2 rows shows the rows reached the file and were not only visible to
  // the writer.
  fresh.Open(path_.wstring());
  EXPECT_EQ(CountRows(fresh, L"t"), 2);
}

// Transaction's destructor rolls back during unwinding, and the original runtime_error reaches the
// catch unchanged.
TEST_F(ServerTest, ThrowRollsBackAndTheFirstExceptionGoesOn) {
  try {
    Connection connection(server_);
    Transaction transaction(connection);
    connection.Execute(L"INSERT INTO t (n) VALUES (1)");
    throw std::runtime_error("first");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_EQ(CountRows(server_, L"t"), 0);
}

TEST_F(ServerTest, ScopeLeftWithoutCommitRollsBack) {
  Testing::LogCapture log;
  {
    Connection connection(server_);
    Transaction transaction(connection);
    connection.Execute(L"INSERT INTO t (n) VALUES (1)");
  }
  EXPECT_EQ(CountRows(server_, L"t"), 0);
  EXPECT_TRUE(log.Contains("Transaction left without a commit; rolling it back."));
}

// A deferred foreign key is checked only by COMMIT, which then fails.
TEST_F(ServerTest, FailingCommitRollsBackBeforeRaising) {
  Connection connection(server_);
  connection.Execute(L"PRAGMA foreign_keys=ON");
  connection.Execute(L"CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  connection.Execute(
      L"CREATE TABLE child (parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  {
    Transaction transaction(connection);
    connection.Execute(L"INSERT INTO t (n) VALUES (1)");
    connection.Execute(L"INSERT INTO child (parent) VALUES (5)");
    EXPECT_EQ(ErrorOf([&] { transaction.Commit(); }), "FOREIGN KEY constraint failed");
    // Non-zero autocommit means the connection is already outside any transaction when Commit
    // throws.
    EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
  }
  // The valid row in t is undone too: the failed commit rolls back the whole transaction.
  EXPECT_EQ(CountRows(server_, L"t"), 0);
  EXPECT_EQ(CountRows(server_, L"child"), 0);
  // The connection is usable for the next transaction.
  Transaction next(connection);
  // The parent row is inserted first, so the deferred key is satisfied when this COMMIT runs.
  connection.Execute(L"INSERT INTO parent (id) VALUES (5)");
  connection.Execute(L"INSERT INTO child (parent) VALUES (5)");
  next.Commit();
  EXPECT_EQ(CountRows(server_, L"child"), 1);
}

// Authorizer callback. For SQLITE_TRANSACTION the third argument names the operation, such as
// COMMIT or ROLLBACK, and returning SQLITE_DENY makes that statement fail with "not authorized".
// Every other action and every unlisted word is allowed.
int Deny(void* denied, int action, const char* operation, const char*, const char*, const char*) {
  const auto& words = *static_cast<const std::vector<std::string_view>*>(denied);
  if (action != SQLITE_TRANSACTION || operation == nullptr)
    return SQLITE_OK;
  for (auto word : words) {
    if (word == operation)
      return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST_F(ServerTest, FailingRollbackIsLoggedNeverThrown) {
  // Only ROLLBACK is denied. The destructor's rollback fails, is logged, and must not replace
  // "first".
  Testing::LogCapture log;
  Connection connection(server_);
  const std::vector<std::string_view> denied = {"ROLLBACK"};
  sqlite3_set_authorizer(connection.handle(), Deny,
                         const_cast<std::vector<std::string_view>*>(&denied));
  try {
    Transaction transaction(connection);
    connection.Execute(L"INSERT INTO t (n) VALUES (1)");
    throw std::runtime_error("first");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  EXPECT_TRUE(log.Contains("Couldn't roll back the transaction, e:'not authorized'"));
  // The authorizer is removed and the transaction left open by the denied rollback is ended by
  // hand before the connection goes.
  sqlite3_set_authorizer(connection.handle(), nullptr, nullptr);
  connection.Execute(L"ROLLBACK TRANSACTION");
}

TEST_F(ServerTest, CommitErrorWinsOverAFailingRollback) {
  Testing::LogCapture log;
  Connection connection(server_);
  // Both are denied. Commit throws, the destructor's rollback then fails and is only logged, and
  // the commit's error is what the caller sees.
  const std::vector<std::string_view> denied = {"COMMIT", "ROLLBACK"};
  sqlite3_set_authorizer(connection.handle(), Deny,
                         const_cast<std::vector<std::string_view>*>(&denied));
  {
    Transaction transaction(connection);
    EXPECT_EQ(ErrorOf([&] { transaction.Commit(); }), "not authorized");
  }
  EXPECT_TRUE(log.Contains("Couldn't roll back the transaction"));
  sqlite3_set_authorizer(connection.handle(), nullptr, nullptr);
  connection.Execute(L"ROLLBACK TRANSACTION");
}

TEST_F(ServerTest, TransactionEndedBySqliteIsNotRolledBackTwice) {
  Testing::LogCapture log;
  Connection connection(server_);
  try {
    Transaction transaction(connection);
    connection.Execute(L"INSERT INTO t (n) VALUES (1)");
    // SQLite's transaction ends here, so the destructor has nothing to roll back and must log no
    // rollback failure.
    connection.Execute(L"ROLLBACK");
    throw std::runtime_error("first");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(log.Contains("Couldn't roll back"));
}

// A transaction that begins Immediate holds the file's write lock from its BEGIN, so another
// process's writer waits for it instead of the two failing on a lock upgrade later.
TEST_F(ServerTest, AnImmediateTransactionHoldsTheWriteLockFromItsBegin) {
  sqlite3* other = nullptr;
  // A raw handle with no busy timeout, so its BEGIN IMMEDIATE answers SQLITE_BUSY at once instead
  // of waiting for the lock.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  const struct {
    Transaction::Begin begin;
    int other_writer;
  } cases[] = {
      {Transaction::Begin::Immediate, SQLITE_BUSY},
      {Transaction::Begin::Deferred, SQLITE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other_writer);
    Connection connection(server_);
    Transaction transaction(connection, c.begin);
    const int result = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    EXPECT_EQ(result, c.other_writer);
    // Ends the other handle's transaction before this case's Commit and the next case.
    if (result == SQLITE_OK)
      sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    transaction.Commit();
  }
  sqlite3_close(other);
}

// Switching a new file to WAL needs the file to itself, and SQLite refuses the switch at once,
// without its busy handler, while another connection is in the middle of writing it (as when
// several processes open a new file together). Open waits that out as it waits for any other
// lock. Each try reads the file under a shared lock for a moment and lets it go again, so the
// writer's commit may meet it: a writer that waits for locks, as every connection of ours does,
// commits all the same.
TEST(ServerOpen, WaitsForTheFileToSwitchItToWriteAhead) {
  Testing::Watchdog watchdog("the switch to WAL");
  // SQLite's own log shows when the switch was refused; it can be set only while SQLite is shut
  // down, and this process has nothing open yet.
  struct Refusals {
    std::mutex mutex;
    std::condition_variable seen;
    int count = 0;
  } refusals;
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(
                SQLITE_CONFIG_LOG,
                +[](void* context, int result, const char*) {
                  // Masking with 0xFF keeps the primary result code, so extended busy codes are
                  // counted too.
                  if ((result & 0xFF) != SQLITE_BUSY)
                    return;
                  auto* seen = static_cast<Refusals*>(context);
                  std::lock_guard hold(seen->mutex);
                  ++seen->count;
                  seen->seen.notify_all();
                },
                &refusals),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);

  Testing::TempFolder folder;
  const auto path = folder / "new file.db";
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  // The writer waits up to 10 s for locks, so its COMMIT outlasts the opener's momentary shared
  // reads instead of failing.
  sqlite3_busy_timeout(writer, 10000);
  // Leaves a new file with a writer in the middle of its transaction, which is when the switch to
  // WAL is refused.
  ASSERT_EQ(sqlite3_exec(writer, "CREATE TABLE t (n INTEGER); BEGIN IMMEDIATE;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);

  Server server;
  std::string error = "not run";
  // Stays "not run" unless the thread finishes. It becomes empty only if Open returned without
  // raising.
  std::thread opener([&] { error = ErrorOf([&] { server.Open(path.wstring()); }); });
  {
    std::unique_lock hold(refusals.mutex);
    // At least one logged refusal proves Open met the busy writer before the writer commits.
    refusals.seen.wait(hold, [&] { return refusals.count > 0; });
  }
  EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  opener.join();
  sqlite3_close(writer);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(server.written_ahead());
  // Shuts SQLite down before removing the log callback, since configuration is accepted only while
  // SQLite is shut down.
  sqlite3_shutdown();
  sqlite3_config(SQLITE_CONFIG_LOG, nullptr, nullptr);
}

TEST_F(ServerTest, TheLockIsReentrantAndSerialisesThreads) {
  Testing::Watchdog watchdog("the server's lock");
  {
    Connection outer(server_);
    // Opening a second Connection on the same thread must not deadlock on the server's lock.
    Connection inner(server_);  // the same thread again: no deadlock
    inner.Execute(L"INSERT INTO t (n) VALUES (0)");
  }
  // Read-modify-write under a connection loses no update.
  auto increment = [this] {
    for (int i = 0; i < 20; ++i) {
      Connection connection(server_);
      Transaction transaction(connection);
      std::int64_t n = 0;
      {
        Query query(connection, L"SELECT n FROM t");
        EXPECT_TRUE(query.Step());
        n = query.GetInt64(0);
      }
      std::this_thread::yield();
      Command update(connection, L"UPDATE t SET n=?");
      update.BindInt64(1, n + 1);
      update.Step();
      transaction.Commit();
    }
  };
  std::thread a(increment), b(increment);
  a.join();
  b.join();
  Connection connection(server_);
  Query query(connection, L"SELECT n FROM t");
  ASSERT_TRUE(query.Step());
  EXPECT_EQ(query.GetInt64(0), 40);
}

}  // namespace
}  // namespace Quillbeacon::Database
