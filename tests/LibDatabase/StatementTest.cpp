/*
 * Exercises Query, Command and Connection::Execute against a fresh test.db whose table t has a
 * unique k, an integer n and a text s. The tests cover the one-statement rule at prepare time,
 * stepping and the typed binds and reads, and NULL and empty values. They also check the UTF-8
 * check on bound text, SQLite's messages together with LastFailure, and blobs. Last come the
 * compiled statements the Server keeps: reset between uses, rebuilt after schema changes, and
 * dropped when the file changes. The fixture's ErrorOf also requires code() 0 on every Exception
 * these cases raise.
 */
#include "LibDatabase/Statement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibDatabase/Server.h"

namespace Quillbeacon::Database {
namespace {

class StatementTest : public ::testing::Test {
 protected:
  StatementTest() {
    server_.Open((folder_ / "test.db").wstring());
    Connection connection(server_);
    connection.Execute(L"CREATE TABLE t (k INTEGER UNIQUE, n INTEGER, s TEXT)");
  }

  // The text of the Exception that `action` raises; empty when it raises none.
  template <typename Action>
  static std::string ErrorOf(Action action) {
    try {
      action();
    } catch (const Exception& exception) {
      EXPECT_EQ(exception.code(), 0);
      return exception.what();
    }
    return {};
  }

  Testing::TempFolder folder_;
  Server server_;
};

// A single trailing semicolon is accepted, but anything after it, even a space or a newline, is
// refused. Syntax and missing-table errors come from SQLite while preparing.
TEST_F(StatementTest, HoldsExactlyOneStatement) {
  struct Case {
    const wchar_t* sql;
    const char* error;  // empty: prepares
  };
  const Case cases[] = {
      {L"SELECT 1", ""},
      {L"SELECT 1;", ""},
      {L"SELECT 1; SELECT 2", "Limit one SQL Statement per Statement."},
      {L"SELECT 1;SELECT 2;", "Limit one SQL Statement per Statement."},
      {L"SELECT 1; ", "Limit one SQL Statement per Statement."},
      {L"SELECT 1;\n", "Limit one SQL Statement per Statement."},
      {L"SELEC 1", "near \"SELEC\": syntax error"},
      {L"SELECT * FROM missing", "no such table: missing"},
  };
  Connection connection(server_);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.sql)));
    EXPECT_EQ(ErrorOf([&] { Query query(connection, c.sql); }), c.error);
  }
}

TEST_F(StatementTest, RefusalIsLoggedAndNothingRuns) {
  Testing::LogCapture log;
  Connection connection(server_);
  // The refusal happens when the Command is built, so the INSERT before the semicolon never runs
  // and the count stays 0.
  EXPECT_EQ(
      ErrorOf([&] { Command command(connection, L"INSERT INTO t (k) VALUES (1); DELETE FROM t"); }),
      "Limit one SQL Statement per Statement.");
  EXPECT_TRUE(
      log.Contains("Exception raised - Exception - 'Limit one SQL Statement per Statement.' (0)"));
  Query count(connection, L"SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.Step());
  EXPECT_EQ(count.GetInt(0), 0);
}

TEST_F(StatementTest, StepReportsRowsThenDone) {
  Connection connection(server_);
  for (int k = 1; k <= 3; ++k) {
    Command insert(connection, L"INSERT INTO t (k, n) VALUES (?, ?)");
    insert.BindInt(1, k);
    // For example, k=2 gives 2<<40 = 2199023255552, which is past 32 bits, so this checks the
    // 64-bit path end to end.
    insert.BindInt64(2, std::int64_t{k} << 40);
    // For a statement that returns no rows, Step answers false once it has run.
    EXPECT_FALSE(insert.Step());
  }
  Query query(connection, L"SELECT k, n FROM t WHERE k >= ? ORDER BY k");
  // Binding 2 skips the row with k 1, so the first row read is k 2.
  query.BindInt(1, 2);
  ASSERT_TRUE(query.Step());
  EXPECT_EQ(query.GetInt(0), 2);
  EXPECT_EQ(query.GetInt64(1), std::int64_t{2} << 40);
  ASSERT_TRUE(query.Step());
  EXPECT_EQ(query.GetInt(0), 3);
  EXPECT_FALSE(query.Step());
}

TEST_F(StatementTest, NullReadsAsEmptyTextAndZero) {
  Connection connection(server_);
  connection.Execute(L"INSERT INTO t (k, n, s) VALUES (NULL, NULL, NULL)");
  Query query(connection, L"SELECT k, n, s FROM t");
  ASSERT_TRUE(query.Step());
  // NULL reads as 0 from the integer getters and as empty text from GetText.
  EXPECT_EQ(query.GetInt(0), 0);
  EXPECT_EQ(query.GetInt64(1), 0);
  EXPECT_EQ(query.GetText(2), L"");
}

TEST_F(StatementTest, TextRoundTripsWhole) {
  Connection connection(server_);
  // A literal with non-ASCII characters is prepared as one statement.
  connection.Execute(L"INSERT INTO t (k, s) VALUES (1, 'Grüße, 日本 \U0001F600')");
  // The text passed to Execute is bound to its one parameter.
  connection.Execute(L"INSERT INTO t (k, s) VALUES (2, ?)", L"Ünïcødé \U0001F4F7");
  {
    Command insert(connection, L"INSERT INTO t (k, s) VALUES (3, ?)");
    insert.BindUtf8(1, "caf\xC3\xA9");
    insert.Step();
  }
  {
    Command insert(connection, L"INSERT INTO t (k, s) VALUES (4, ?)");
    insert.BindText(1, L"");
    insert.Step();
  }
  Query query(connection, L"SELECT s, s IS NULL FROM t ORDER BY k");
  const std::wstring expected[] = {L"Grüße, 日本 \U0001F600", L"Ünïcødé \U0001F4F7", L"café", L""};
  for (const auto& text : expected) {
    ASSERT_TRUE(query.Step());
    EXPECT_EQ(query.GetText(0), text);
    // An empty bound string must not turn into NULL.
    EXPECT_EQ(query.GetInt(1), 0);  // empty text stays text
  }
}

// BindUtf8 checks the bytes before binding. The messages come from that conversion, not from
// SQLite.
TEST_F(StatementTest, TextThatIsNotUtf8IsRefusedWhenBound) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"\xFF then more text", "source sequence is illegal/malformed"},
      {"\xED\xA0\x80", "source sequence is illegal/malformed"},  // a surrogate
      {"\xC0\xAF", "source sequence is illegal/malformed"},      // overlong
      {"cut \xE6\x97", "partial character in source, but hit end"},
  };
  Connection connection(server_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case fails at the bind, so Step is never reached.
    EXPECT_EQ(ErrorOf([&] {
                Command insert(connection, L"INSERT INTO t (k, s) VALUES (1, ?)");
                insert.BindUtf8(1, c.bytes);
                insert.Step();
              }),
              c.error);
  }
  // Nothing was stored, so every later read still works.
  Query query(connection, L"SELECT COUNT(*) FROM t");
  ASSERT_TRUE(query.Step());
  EXPECT_EQ(query.GetInt(0), 0);
}

TEST_F(StatementTest, FailuresCarrySqliteMessages) {
  Connection connection(server_);
  connection.Execute(L"INSERT INTO t (k) VALUES (1)");
  // LastFailure gives SQLite's primary code for the latest failure: CONSTRAINT for the duplicate
  // k, RANGE for a parameter index the statement lacks, and ERROR for an unknown column.
  EXPECT_EQ(ErrorOf([&] { connection.Execute(L"INSERT INTO t (k) VALUES (1)"); }),
            "UNIQUE constraint failed: t.k");
  EXPECT_EQ(LastFailure(), SQLITE_CONSTRAINT);
  EXPECT_EQ(ErrorOf([&] {
              Command insert(connection, L"INSERT INTO t (k) VALUES (?)");
              insert.BindInt(2, 5);
            }),
            "column index out of range");
  EXPECT_EQ(LastFailure(), SQLITE_RANGE);
  EXPECT_EQ(ErrorOf([&] { connection.Execute(L"SELECT missing FROM t"); }),
            "no such column: missing");
  EXPECT_EQ(LastFailure(), SQLITE_ERROR);
  EXPECT_EQ(ErrorOf([&] {
              Query query(connection, L"SELECT k FROM t");
              // The statement has no parameter, so index 1 is out of range whatever value is
              // bound.
              query.BindInt64(1, std::numeric_limits<std::int64_t>::max());
            }),
            "column index out of range");
  EXPECT_EQ(LastFailure(), SQLITE_RANGE);
}

// Bytes go in and come out as they are: a blob of no bytes is a blob, not NULL, and text that
// was stored without the UTF-8 check reads back byte for byte.
TEST_F(StatementTest, BlobsAndStoredBytesComeBackAsTheyAre) {
  Connection connection(server_);
  connection.Execute(L"CREATE TABLE b (k INTEGER, data BLOB)");
  // The cases are an empty blob, a blob with zero bytes inside, and one of 70000 bytes.
  const std::vector<std::uint8_t> bytes[] = {
      {}, {0, 1, 0xFF, 0}, std::vector<std::uint8_t>(70000, 7)};
  for (std::size_t i = 0; i < std::size(bytes); ++i) {
    Command insert(connection, L"INSERT INTO b (k, data) VALUES (?, ?)");
    insert.BindInt64(1, static_cast<std::int64_t>(i));
    insert.BindBlob(2, bytes[i].data(), bytes[i].size());
    insert.Step();
  }
  connection.Execute(L"INSERT INTO b (k, data) VALUES (3, NULL)");
  connection.Execute(L"INSERT INTO b (k, data) VALUES (4, CAST(X'FF41' AS TEXT))");
  Query query(connection, L"SELECT data, typeof(data) FROM b ORDER BY k");
  for (const auto& expected : bytes) {
    ASSERT_TRUE(query.Step());
    EXPECT_EQ(query.GetBlob(0), expected);
    // typeof is "blob" even for the empty one, so an empty blob is stored as a blob and not as
    // NULL.
    EXPECT_EQ(query.GetText(1), L"blob");
  }
  ASSERT_TRUE(query.Step());
  // NULL reads as an empty blob and as empty UTF-8.
  EXPECT_TRUE(query.GetBlob(0).empty());
  EXPECT_EQ(query.GetUtf8(0), "");
  ASSERT_TRUE(query.Step());
  // The literal is split so that \xFF and the A stay two characters; written together they would
  // form a single hex escape.
  EXPECT_EQ(query.GetUtf8(0),
            "\xFF"
            "A");
}

TEST_F(StatementTest, ExecuteBindsTextToTheFirstParameter) {
  Connection connection(server_);
  connection.Execute(L"INSERT INTO t (k, s) VALUES (7, ?)", L"seven");
  Query query(connection, L"SELECT k FROM t WHERE s=?");
  query.BindText(1, L"seven");
  ASSERT_TRUE(query.Step());
  EXPECT_EQ(query.GetInt(0), 7);
}

// The compiled statements a server keeps for the next use of the same text.
TEST_F(StatementTest, AKeptStatementCarriesNothingToItsNextUse) {
  {
    Connection connection(server_);
    connection.Execute(L"INSERT INTO t (k, s) VALUES (1, 'one'), (2, 'two')");
    // Left after its first row, with a parameter bound.
    Query query(connection, L"SELECT k, ?1 FROM t ORDER BY k");
    query.BindText(1, L"bound");
    ASSERT_TRUE(query.Step());
  }
  // The Query above was destroyed mid-result with a parameter bound, yet its compiled statement is
  // kept.
  EXPECT_GE(server_.kept_statements(), 1u);
  Connection connection(server_);
  {
    // Started from its first row again, with no parameter bound.
    Query query(connection, L"SELECT k, ?1 FROM t ORDER BY k");
    ASSERT_TRUE(query.Step());
    EXPECT_EQ(query.GetInt(0), 1);
    // Row 1 again and an empty ?1 show that the kept statement was reset and its binding cleared
    // before reuse.
    EXPECT_EQ(query.GetText(1), L"");
  }
  // Nothing kept holds the file's read transaction: VACUUM wants none in progress.
  connection.Execute(L"VACUUM");
}

TEST_F(StatementTest, AKeptStatementFollowsTheSchemaThatReplacedItsTable) {
  Connection connection(server_);
  connection.Execute(L"INSERT INTO t (k, n, s) VALUES (1, 2, 'three')");
  const auto first_column = [&] {
    Query query(connection, L"SELECT * FROM t");
    EXPECT_TRUE(query.Step());
    return query.GetText(0);
  };
  // The integer 1 read through GetText comes back as the text "1".
  EXPECT_EQ(first_column(), L"1");
  connection.Execute(L"DROP TABLE t");
  connection.Execute(L"CREATE TABLE t (s TEXT, k INTEGER)");
  connection.Execute(L"INSERT INTO t (s, k) VALUES ('new', 4)");
  // The same SQL text now reads the replacement table's first column, s, so the kept statement
  // follows the new schema.
  EXPECT_EQ(first_column(), L"new");
  connection.Execute(L"ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'added'");
  Query query(connection, L"SELECT * FROM t");
  ASSERT_TRUE(query.Step());
  // The column added by ALTER shows up at index 2 through SELECT *.
  EXPECT_EQ(query.GetText(2), L"added");
}

TEST_F(StatementTest, KeptStatementsGoWithTheFileTheyWereMadeFor) {
  const auto count_rows = [](Server& server) {
    Connection connection(server);
    Query query(connection, L"SELECT COUNT(*) FROM t");
    EXPECT_TRUE(query.Step());
    return query.GetInt(0);
  };
  auto server = std::make_unique<Server>();
  server->Open((folder_ / "first.db").wstring());
  {
    Connection connection(*server);
    connection.Execute(L"CREATE TABLE t (k INTEGER)");
    connection.Execute(L"INSERT INTO t (k) VALUES (1)");
  }
  EXPECT_EQ(count_rows(*server), 1);
  ASSERT_GE(server->kept_statements(), 1u);
  // Another file on the same server: what was kept for the first is not run against it.
  server->Open((folder_ / "second.db").wstring());
  Connection(*server).Execute(L"CREATE TABLE t (k INTEGER)");
  // A count of 0, not the first file's 1, shows the kept statement was not run against second.db.
  EXPECT_EQ(count_rows(*server), 0);
  // Closing a file with statements kept closes it whole: a clean close removes its log.
  const auto log = folder_ / "second.db-wal";
  EXPECT_TRUE(std::filesystem::exists(log));
  ASSERT_GE(server->kept_statements(), 1u);
  // Destroying the Server closes second.db. The -wal file is removed only on a clean close, which
  // the kept statements must not block.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace Quillbeacon::Database
