#pragma once
// Failures of SQLite that may pass by themselves: the disk full, or the file failing to read or
// write. A caller that must tell them from a failure that stays (a corrupt or locked file, a
// newer program's file, input it was handed) asks right after catching.

#include <exception>

namespace Quillbeacon::Database {

// Whether `error`, just caught on this thread, is SQLite's report of SQLITE_FULL or
// SQLITE_IOERR (LastFailure, Server.h). An error whose text is not SQLite's own for that failure
// is not, whatever an earlier failure left in LastFailure.
bool IsPassingFailure(const std::exception& error);

}  // namespace Quillbeacon::Database
