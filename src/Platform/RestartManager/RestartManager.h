#pragma once
// The Restart Manager on Linux. A session lists the processes that use its resources: the
// registered processes that still run (same id and start time) and the processes that hold a
// registered file open (/proc/<pid>/fd) or mapped (/proc/<pid>/maps). Shutting down sends
// SIGTERM, and with RmForceShutdown SIGKILL after the wait, but only to registered processes:
// a process found through a file is listed and never signalled. Each process signalled is first
// recorded (program from /proc/<pid>/exe, arguments from /proc/<pid>/cmdline, folder from
// /proc/<pid>/cwd) so that RmRestart can start it again, by its absolute path, detached from
// this process, with this process's environment, its standard streams on /dev/null and every
// signal at its default (the main program's blocked and ignored signals stay behind).
//
// The functions keep Windows' names, arguments and status numbers. They are reached the way the
// program reaches "rstrtmgr.dll": load the module, then look each function up by name.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

using UINT = std::uint32_t;
using ULONG = std::uint32_t;

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
  friend constexpr bool operator==(const FILETIME&, const FILETIME&) = default;
};

struct RM_UNIQUE_PROCESS {
  DWORD dwProcessId = 0;
  FILETIME ProcessStartTime;
};

inline constexpr UINT CCH_RM_SESSION_KEY = 32;
inline constexpr UINT CCH_RM_MAX_APP_NAME = 255;
inline constexpr UINT CCH_RM_MAX_SVC_NAME = 63;

// Application types and statuses.
inline constexpr DWORD RmUnknownApp = 0;
inline constexpr DWORD RmConsole = 5;
inline constexpr ULONG RmStatusUnknown = 0x0;
inline constexpr ULONG RmStatusRunning = 0x1;
inline constexpr ULONG RmStatusStopped = 0x2;

struct RM_PROCESS_INFO {
  RM_UNIQUE_PROCESS Process;
  wchar_t strAppName[CCH_RM_MAX_APP_NAME + 1] = {};
  wchar_t strServiceShortName[CCH_RM_MAX_SVC_NAME + 1] = {};
  DWORD ApplicationType = RmUnknownApp;
  ULONG AppStatus = RmStatusUnknown;
  DWORD TSSessionId = 0;
  bool bRestartable = false;
};

// Shut-down flags.
inline constexpr ULONG RmForceShutdown = 0x1;
inline constexpr ULONG RmShutdownOnlyRegistered = 0x10;

inline constexpr DWORD RmRebootReasonNone = 0;

// Statuses beyond the common error numbers.
inline constexpr DWORD ERROR_FAIL_SHUTDOWN = 351;
inline constexpr DWORD ERROR_FAIL_RESTART = 352;
inline constexpr DWORD ERROR_MAX_SESSIONS_REACHED = 353;

using RM_WRITE_STATUS_CALLBACK = void (*)(UINT percent_complete);

// Writes a new session's handle and its key (32 characters and a terminator). At most 64
// sessions at a time.
DWORD RmStartSession(DWORD* session, DWORD flags, wchar_t key[CCH_RM_SESSION_KEY + 1]);
DWORD RmEndSession(DWORD session);
// Adds resources; file names are absolute paths. Services do not exist here: any is
// ERROR_INVALID_PARAMETER.
DWORD RmRegisterResources(DWORD session, UINT file_count, const wchar_t* const files[],
                          UINT process_count, const RM_UNIQUE_PROCESS processes[],
                          UINT service_count, const wchar_t* const services[]);
// The processes using the resources now. `needed` gets their number; when it exceeds
// `*count` (the room in `list`) the answer is ERROR_MORE_DATA and nothing is filled; otherwise
// `*count` gets the number filled.
DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO list[],
                DWORD* reboot_reasons);
// Ends the registered processes among those using the resources; waits for each in turn up to
// the shut-down wait. ERROR_FAIL_SHUTDOWN when one is still running after it, or when a process
// that was not registered uses a resource.
DWORD RmShutdown(DWORD session, ULONG flags, RM_WRITE_STATUS_CALLBACK status);
// Starts again every process that RmShutdown ended, as it was recorded. ERROR_FAIL_RESTART when
// one could not be started.
DWORD RmRestart(DWORD session, DWORD flags, RM_WRITE_STATUS_CALLBACK status);

// The start time of a running process (field 22 of /proc/<pid>/stat, from the boot time). False
// for a process that has ended or cannot be read.
bool GetProcessStartTime(DWORD process_id, FILETIME* start_time);

// The module of the six functions, as LoadLibraryW("rstrtmgr.dll") and GetProcAddress give
// it. Loading fails with ERROR_MOD_NOT_FOUND when the module is hidden; a hidden or unknown
// function is null with ERROR_PROC_NOT_FOUND.
using HMODULE = void*;
HMODULE LoadRestartManagerLibrary();
void FreeRestartManagerLibrary(HMODULE module);
void* GetRestartManagerProcAddress(HMODULE module, const char* name);

// What this system offers of the Restart Manager: whether the module is there, which of its
// functions are missing and which stand in for the module's own, and how long a shut-down
// waits for each process.
struct RestartManagerModule {
  bool present = true;
  std::set<std::string> missing_functions;
  std::map<std::string, void*> replaced_functions;
  std::chrono::milliseconds shutdown_wait{10000};
};

// The system's Restart Manager as a test describes it: the whole module with a 10 s wait at
// first, in place for its lifetime and for every thread; the description in place before comes
// back at its end. Made and ended in nested order. Sessions are the process's either way.
class RestartManagerSystem {
 public:
  RestartManagerSystem();
  ~RestartManagerSystem();
  RestartManagerSystem(const RestartManagerSystem&) = delete;
  RestartManagerSystem& operator=(const RestartManagerSystem&) = delete;

  // A system without the module, or with it but without some of its functions.
  void SetModule(bool present, const std::vector<std::string>& missing_functions = {});
  // Another function in place of one of the six, so that a test scripts the answers a real
  // system gives; null puts the module's own back.
  void ReplaceFunction(const std::string& name, void* function);
  void SetShutdownWait(std::chrono::milliseconds wait);

 private:
  RestartManagerModule previous_;
};

}  // namespace Quillbeacon::Platform
