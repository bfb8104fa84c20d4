#include "LibDatabase/PassingFailure.h"

#include <sqlite3.h>

#include <string_view>

#include "LibCommon/Exceptions.h"
#include "LibDatabase/Server.h"

namespace Quillbeacon::Database {

bool IsPassingFailure(const std::exception& error) {
  // The text as well as the code: the code stays from an earlier failure when this error did not
  // come from SQLite at all.
  const int failure = LastFailure();
  return (failure == SQLITE_FULL || failure == SQLITE_IOERR) &&
         dynamic_cast<const Exception*>(&error) != nullptr &&
         std::string_view(error.what()).find(sqlite3_errstr(failure)) != std::string_view::npos;
}

}  // namespace Quillbeacon::Database
