#pragma once
// The signed-in user's preferences: text values under text keys in `user_preferences`. Keys
// are stored in lower case (ASCII letters folded), values unchanged. The key "runatstartup" is
// not stored: it reads and switches the start-at-log-on registration, so that pages treat it
// like any other preference.

#include <string>

#include "LibDatabase/Server.h"

namespace Quillbeacon {

class PreferencesTable {
 public:
  static constexpr const wchar_t* kRunAtStartup = L"runatstartup";

  // Creates the table when it is missing. The server must be open and outlive this.
  explicit PreferencesTable(Database::Server& database);

  // True with the value when the key has one; false leaves the value untouched.
  bool Get(std::wstring key, std::wstring& value);
  // Stores the value, replacing an earlier one. For "runatstartup" nothing is stored: the
  // exact word "false" switches start at log-on off, anything else on.
  void Set(std::wstring key, const std::wstring& value);
  // Deletes the key's value; nothing happens when there is none ("runatstartup" included).
  void Remove(std::wstring key);

 private:
  Database::Server* database_;
};

}  // namespace Quillbeacon
