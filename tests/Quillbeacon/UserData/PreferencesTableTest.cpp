/*
 * Tests PreferencesTable against a real database file in a temporary folder. Keys are stored
 * lower-cased in the user_preferences table with id and data columns, values round-trip as text,
 * and writes outlive the table object. The RunAtStartup key is read and written through the Config
 * log-on switch. Each test checks the table's own Get, Set and Remove against raw queries on the
 * fixture's Database::Server.
 */
#include "Quillbeacon/UserData/PreferencesTable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "LibPlugin/Config.h"

namespace Quillbeacon {
namespace {

class PreferencesTableTest : public ::testing::Test {
 protected:
  PreferencesTableTest() { database_.Open((files_ / "Quillbeacon.dat").wstring()); }

  // Counts the stored preference rows. -1 means the count query gave no row, which keeps a failed
  // query apart from an empty table.
  int RowCount() {
    Database::Connection connection(database_);
    Database::Query query(connection, L"SELECT COUNT(*) FROM user_preferences");
    return query.Step() ? query.GetInt(0) : -1;
  }

  // Members are built in this order and torn down in reverse, so the database server goes before
  // the temporary folder that holds its file.
  Testing::TempEnvironment env_;
  Testing::TempFolder files_;
  Database::Server database_;
};

// Set, Get and Remove each lower-case the key, so "showStatus", "SHOWSTATUS" and "SHOWstatus" all
// reach the one row 'showstatus'. A second Set replaces that row's data rather than adding a row.
TEST_F(PreferencesTableTest, ValuesRoundTripUnderLowerCasedKeys) {
  Testing::LogCapture log;
  PreferencesTable table(database_);
  table.Set(L"showStatus", L"false");
  {
    Database::Connection connection(database_);
    Database::Query query(connection, L"SELECT id, data FROM user_preferences");
    ASSERT_TRUE(query.Step());
    EXPECT_EQ(query.GetText(0), L"showstatus");
    EXPECT_EQ(query.GetText(1), L"false");
  }
  std::wstring value;
  EXPECT_TRUE(table.Get(L"SHOWSTATUS", value));
  EXPECT_EQ(value, L"false");

  table.Set(L"ShowStatus", L"{\"a\": \"Ünïcode\"}");
  EXPECT_TRUE(table.Get(L"showstatus", value));
  EXPECT_EQ(value, L"{\"a\": \"Ünïcode\"}");
  EXPECT_EQ(RowCount(), 1);

  // A Get that finds nothing returns false, leaves its output argument as it was and logs
  // "Preference not found."
  table.Remove(L"SHOWstatus");
  value = L"untouched";
  EXPECT_FALSE(table.Get(L"showStatus", value));
  EXPECT_EQ(value, L"untouched");
  EXPECT_TRUE(log.Contains("Preference not found."));
  EXPECT_TRUE(log.Contains("Setting 'showstatus' to 'false'"));
  EXPECT_TRUE(log.Contains("Deleting 'showstatus'"));
}

TEST_F(PreferencesTableTest, WritesSurviveTheTable) {
  {
    PreferencesTable table(database_);
    table.Set(L"contact_sources", L"[1,2]");
  }
  std::wstring value;
  EXPECT_TRUE(PreferencesTable(database_).Get(L"contact_sources", value));
  EXPECT_EQ(value, L"[1,2]");
}

// RunAtStartup answers "false" before any Set. Get gives back the switch as "true" or "false", not
// the text that was stored, so "1", "" or "FALSE" all read back as "true".
TEST_F(PreferencesTableTest, TheStartUpKeyIsTheLogOnSwitch) {
  PreferencesTable table(database_);
  std::wstring value;
  EXPECT_TRUE(table.Get(L"RunAtStartup", value));
  EXPECT_EQ(value, L"false");
  struct Case {
    std::wstring value;
    bool on;
  };
  // Only the exact word "false" switches it off: the word in capitals, 0 or nothing switch it on.
  const Case cases[] = {{L"true", true},   {L"false", false}, {L"1", true},     {L"False", true},
                        {L"false", false}, {L"0", true},      {L"FALSE", true}, {L"false", false},
                        {L"", true},       {L"false ", true}};
  for (const Case& c : cases) {
    table.Set(L"runAtStartup", c.value);
    // Reads the switch itself through Config, not through the table.
    EXPECT_EQ(Config::IsRunAtStartup(), c.on) << ToUtf8(c.value);
    EXPECT_TRUE(table.Get(L"runatstartup", value));
    EXPECT_EQ(value, c.on ? L"true" : L"false");
  }
  // After Set then Remove the switch stays on and the table holds no row.
  table.Set(L"runatstartup", L"true");
  table.Remove(L"runatstartup");
  EXPECT_TRUE(Config::IsRunAtStartup());
  EXPECT_EQ(RowCount(), 0);
}

}  // namespace
}  // namespace Quillbeacon
