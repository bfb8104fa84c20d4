/*
 * Each call opens its own connection on the shared server, folds the key to lower case first and
 * then runs a single statement; only Get and Set send the "runatstartup" key to the plugin
 * configuration, while Remove lets it fall through to an ordinary delete.
 */
#include "Quillbeacon/UserData/PreferencesTable.h"

#include "LibCommon/DebugLog.h"
#include "LibCommon/Text.h"
#include "LibDatabase/Statement.h"
#include "LibPlugin/Config.h"

namespace Quillbeacon {

PreferencesTable::PreferencesTable(Database::Server& database) : database_(&database) {
  Database::Connection connection(*database_);
  connection.Execute(
      L"CREATE TABLE IF NOT EXISTS user_preferences (id TEXT PRIMARY KEY, data TEXT)");
}

bool PreferencesTable::Get(std::wstring key, std::wstring& value) {
  // Folding comes before the comparison and the binding, so "RunAtStartup" both matches the
  // constant and reads the row written under "runatstartup".
  key = ToLower(std::move(key));
  if (key == kRunAtStartup) {
    value = Config::IsRunAtStartup() ? L"true" : L"false";
    return true;
  }
  QB_LOG(3) << L"Looking for '" << key << L"'";
  Database::Connection connection(*database_);
  Database::Query query(connection, L"SELECT data FROM user_preferences WHERE id=?");
  query.BindText(1, key);
  if (!query.Step()) {
    QB_LOG(3) << L"Preference not found.";
    return false;
  }
  value = query.GetText(0);
  QB_LOG(3) << L"data: '" << value << L"'";
  return true;
}

void PreferencesTable::Set(std::wstring key, const std::wstring& value) {
  key = ToLower(std::move(key));
  if (key == kRunAtStartup) {
    // Only the exact word switches start at log-on off, as the pages write it.
    Config::run_at_startup(value != L"false");
    return;
  }
  QB_LOG(3) << L"Setting '" << key << L"' to '" << value << L"'";
  Database::Connection connection(*database_);
  // INSERT OR REPLACE depends on id being the primary key: a second Set of a key overwrites its
  // row instead of adding one.
  Database::Command insert(connection,
                           L"INSERT OR REPLACE INTO user_preferences (id,data) VALUES(?,?)");
  insert.BindText(1, key);
  insert.BindText(2, value);
  insert.Step();
}

void PreferencesTable::Remove(std::wstring key) {
  // No special case is needed here: Set never stores "runatstartup", so this delete finds no row
  // for it.
  key = ToLower(std::move(key));
  QB_LOG(3) << L"Deleting '" << key << L"'";
  Database::Connection connection(*database_);
  Database::Command remove(connection, L"DELETE FROM user_preferences WHERE id=?");
  remove.BindText(1, key);
  remove.Step();
}

}  // namespace Quillbeacon
