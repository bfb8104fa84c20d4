#pragma once
// Named kernel objects on Linux: the named mutex and the named manual-reset event that the
// program and its companions share ("Local\..." names), shaped like the Windows calls.
//
// Names: an optional "Local\" prefix is dropped (every object lives in the user's own
// namespace); any other "\" is ERROR_PATH_NOT_FOUND. Names are case-sensitive. Each object is a
// set of files in the runtime folder, $XDG_RUNTIME_DIR/Quillbeacon (without that variable,
// ~/.local/share/Quillbeacon/run, from HOME or else the password entry), which is created 0700
// and must belong to the user; a folder of another owner is ERROR_ACCESS_DENIED, no home at all
// ERROR_PATH_NOT_FOUND. Mutexes and events have separate name spaces. Unnamed objects are not
// offered here (LibThread has its own).
//
// Mutex: a file locked with flock. The lock goes with the process, so a mutex whose owner died
// is simply free again: WAIT_ABANDONED is never answered. Within a process the owning thread
// may wait again (recursion, released by as many ReleaseMutex calls); closing a process's last
// handle of a mutex releases it.
//
// Event (manual reset only): the state file holds a generation number; ResetEvent starts a new
// generation, and SetEvent takes a shared flock on the current generation's marker file. The
// event is set while some live process holds that lock, so it is never left set by a process
// that died, and a process's Set lasts only while it keeps a handle of the event open. An
// event no process has open starts afresh, with the initial state its creator asks for; the
// creator of an existing one finds ERROR_ALREADY_EXISTS as its last error and the state kept.
// Waits poll every few milliseconds, so a set that is undone within that time may be missed.
//
// All descriptors are close-on-exec: a started program never inherits a lock.
// Failures set the thread's last error (Platform/Errors).

#include <filesystem>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

using HANDLE = void*;

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT is in Errors.h.

// Creates or opens the named mutex; with `initial_owner` it is taken when it is free at once.
// Null on failure.
HANDLE CreateMutexW(const void* security_attributes, bool initial_owner, const wchar_t* name);
// Fails with ERROR_NOT_OWNER (288) unless the calling thread owns the mutex.
bool ReleaseMutex(HANDLE mutex);

// Creates or opens the named manual-reset event. Null on failure (an auto-reset event is
// ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(const void* security_attributes, bool manual_reset, bool initial_state,
                    const wchar_t* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);

// WAIT_OBJECT_0 once the mutex is taken or the event is set, WAIT_TIMEOUT after
// `milliseconds` (INFINITE: no limit), WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

bool CloseHandle(HANDLE object);

// Not in Windows: a mutex that is a lock on the file at `path` (created 0600 when missing,
// never through a link), for a lock that belongs to a folder rather than to the runtime
// folder's session. It is waited for, released and closed like a named mutex. Null on failure.
HANDLE CreateFileMutex(const std::filesystem::path& path);

// The runtime folder, created and checked; empty with the last error set when it is unusable.
std::filesystem::path GetRuntimeFolder();
// The runtime folder the variables name now (not created).
std::filesystem::path GetRuntimeFolderPath();

}  // namespace Quillbeacon::Platform
