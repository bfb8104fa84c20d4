#pragma once
// One Restart Manager session: the processes to watch, the list of those that use them, and
// their shut-down and restart. The module is loaded at run time and each function looked up by
// name, because older systems lack it; a missing function fails only the operation that needs
// it. The session ends with the object.

#include <string>
#include <vector>

#include "LibCommon/Exceptions.h"
#include "Platform/RestartManager/RestartManager.h"

namespace Quillbeacon {

class RestartManager {
 public:
  // Loads the module once, without retrying. Raises WindowsError "LoadLibrary" with the last
  // error.
  RestartManager();
  ~RestartManager();
  RestartManager(const RestartManager&) = delete;
  RestartManager& operator=(const RestartManager&) = delete;

  // Each raises Exception "RestartManager couldn't find <function> funtion" when the module
  // lacks the function, and WindowsError with the status the module answered otherwise.
  void StartSession();                   // "RestartManager couldn't start session"
  void RegisterResources();              // "RestartManager couldn't register resources"
  void GetList();                        // "RestartManager couldn't get list"
  void Shutdown(Platform::ULONG flags);  // "RestartManager couldn't shutdown session"
  void Restart();                        // "RestartManager couldn't restart session"

  // Adds the running process with its start time, so the session can never mistake another
  // process that later gets the same id for it. A process that has ended is added with a start
  // time of 0, which matches no process. Never raises.
  void AddProcess(Platform::DWORD process_id);

  // What the last GetList found.
  Platform::DWORD reboot_reasons() const { return reboot_reasons_; }
  Platform::UINT process_count() const { return process_count_; }
  // Raises Exception "RestartManager process index out of range" for an index not below
  // process_count().
  Platform::RM_PROCESS_INFO process_info(Platform::UINT index) const;

 private:
  using StartSessionFunction = decltype(&Platform::RmStartSession);
  using EndSessionFunction = decltype(&Platform::RmEndSession);
  using RegisterResourcesFunction = decltype(&Platform::RmRegisterResources);
  using GetListFunction = decltype(&Platform::RmGetList);
  using ShutdownFunction = decltype(&Platform::RmShutdown);
  using RestartFunction = decltype(&Platform::RmRestart);

  Platform::HMODULE library_;
  StartSessionFunction start_session_;
  EndSessionFunction end_session_;
  RegisterResourcesFunction register_resources_;
  GetListFunction get_list_;
  ShutdownFunction shutdown_;
  RestartFunction restart_;
  Platform::DWORD session_ = 0xFFFFFFFF;
  std::wstring session_key_;
  std::vector<Platform::RM_UNIQUE_PROCESS> processes_;
  std::vector<Platform::RM_PROCESS_INFO> affected_;
  Platform::UINT process_count_ = 0;
  Platform::DWORD reboot_reasons_ = 0;
};

}  // namespace Quillbeacon
