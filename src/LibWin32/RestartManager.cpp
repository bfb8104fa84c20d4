/*
 * Drives one Restart Manager session through function pointers looked up in a module loaded at
 * construction. Only the load itself can fail the constructor; each operation checks its own
 * pointer through Require before calling it. StartSession sets the session id and key that the
 * later calls use. AddProcess collects processes, RegisterResources hands them to the session, and
 * GetList fills the list that process_count and process_info read. The all-ones session id means
 * no session, so the destructor ends a session only once that id has changed.
 */
#include "LibWin32/RestartManager.h"

#include "LibCommon/Exceptions.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

// A list can grow between the call that counts it and the call that fills it; a few rounds
// settle it, a list that keeps growing fails.
constexpr int kGetListCalls = 5;

HMODULE LoadOnce() {
  const HMODULE library = LoadRestartManagerLibrary();
  if (library == nullptr)
    Raise(WindowsError::FromLastError(L"LoadLibrary"));
  return library;
}

template <typename Function>
Function Find(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(GetRestartManagerProcAddress(library, name));
}

template <typename Function>
void Require(Function function, const wchar_t* name) {
  if (function == nullptr)
    Raise(Exception(std::wstring(L"RestartManager couldn't find ") + name + L" funtion"));
}

void Check(DWORD status, const wchar_t* text) {
  if (status != ERROR_SUCCESS)
    Raise(WindowsError(status, text));
}

}  // namespace

RestartManager::RestartManager()
    : library_(LoadOnce()),
      start_session_(Find<StartSessionFunction>(library_, "RmStartSession")),
      end_session_(Find<EndSessionFunction>(library_, "RmEndSession")),
      register_resources_(Find<RegisterResourcesFunction>(library_, "RmRegisterResources")),
      get_list_(Find<GetListFunction>(library_, "RmGetList")),
      shutdown_(Find<ShutdownFunction>(library_, "RmShutdown")),
      restart_(Find<RestartFunction>(library_, "RmRestart")) {}

RestartManager::~RestartManager() {
  // The session is ended before the module is freed, because end_session_ points into that module.
  if (session_ != 0xFFFFFFFF && end_session_ != nullptr)
    end_session_(session_);
  FreeRestartManagerLibrary(library_);
}

void RestartManager::StartSession() {
  Require(start_session_, L"RmStartSession");
  // The key buffer holds the key's characters plus a terminator, all zero until the call writes
  // them.
  session_key_.assign(CCH_RM_SESSION_KEY + 1, L'\0');
  Check(start_session_(&session_, 0, session_key_.data()),
        L"RestartManager couldn't start session");
}

void RestartManager::AddProcess(DWORD process_id) {
  RM_UNIQUE_PROCESS process;
  process.dwProcessId = process_id;
  if (!GetProcessStartTime(process_id, &process.ProcessStartTime))
    process.ProcessStartTime = FILETIME();
  processes_.push_back(process);
}

void RestartManager::RegisterResources() {
  Require(register_resources_, L"RmRegisterResources");
  // Every collected process is registered in one call, with no files and no services.
  Check(register_resources_(session_, 0, nullptr, static_cast<UINT>(processes_.size()),
                            processes_.data(), 0, nullptr),
        L"RestartManager couldn't register resources");
}

void RestartManager::GetList() {
  Require(get_list_, L"RmGetList");
  // The first round offers room for one entry. When a round answers ERROR_MORE_DATA, `needed`
  // gives the count for the next round. With 3 affected processes, round 1 fails with `needed` 3
  // and round 2 fills all 3.
  process_count_ = 1;
  DWORD status = ERROR_MORE_DATA;
  for (int call = 0; call < kGetListCalls && status == ERROR_MORE_DATA; ++call) {
    affected_.assign(process_count_, RM_PROCESS_INFO());
    UINT needed = 0;
    status = get_list_(session_, &needed, &process_count_, affected_.data(), &reboot_reasons_);
    if (status == ERROR_MORE_DATA)
      process_count_ = needed;
  }
  if (status != ERROR_SUCCESS) {
    // Reset so that process_count and process_info report nothing after a failed list.
    process_count_ = 0;
    Raise(WindowsError(status, L"RestartManager couldn't get list"));
  }
  // On success the call has written the number of entries filled into process_count_, and the
  // vector is trimmed to match.
  affected_.resize(process_count_);
}

void RestartManager::Shutdown(ULONG flags) {
  Require(shutdown_, L"RmShutdown");
  Check(shutdown_(session_, flags, nullptr), L"RestartManager couldn't shutdown session");
}

void RestartManager::Restart() {
  Require(restart_, L"RmRestart");
  Check(restart_(session_, 0, nullptr), L"RestartManager couldn't restart session");
}

RM_PROCESS_INFO RestartManager::process_info(UINT index) const {
  // Both bounds are checked, so an index is rejected even when the count and the vector disagree.
  if (index >= process_count_ || index >= affected_.size())
    Raise(Exception(L"RestartManager process index out of range"));
  return affected_[index];
}

}  // namespace Quillbeacon
