#pragma once
// Which program started this one: a list of the system's processes read once from /proc, and
// the walks over it that find a process's parent and a process's executable file name.

#include <string>
#include <vector>

#include "Platform/Base/Errors.h"

namespace Quillbeacon {

struct ProcessEntry {
  Platform::DWORD process_id = 0;
  Platform::DWORD parent_process_id = 0;
  // The executable's file name without folder; the process's command name when the executable
  // cannot be read (another user's process).
  std::wstring exe_file;
};

// The processes in /proc order. Raises WindowsError "Couldn't CreateToolhelp32Snapshot" when
// /proc cannot be read.
using ProcessSnapshot = std::vector<ProcessEntry>;
ProcessSnapshot TakeProcessSnapshot();

// Raise WindowsError "Couldn't get parent process id" for an empty snapshot and Exception
// "Couldn't find parent process id." when the process is not in it.
Platform::DWORD GetParentProcessId(const ProcessSnapshot& snapshot, Platform::DWORD process_id);
// Raise WindowsError "Process32First" for an empty snapshot and Exception "Couldn't get process
// file name." when the process is not in it (it has ended).
std::wstring GetProcessFileName(const ProcessSnapshot& snapshot, Platform::DWORD process_id);

// The executable file name of the process's parent, from one snapshot.
std::wstring GetParentProcessFileName(Platform::DWORD process_id);
std::wstring GetParentProcessFileName(const ProcessSnapshot& snapshot, Platform::DWORD process_id);

// The label for photos sent on behalf of the parent: its executable file name, or
// kUnknownSenderLabel when it cannot be told (the parent has ended, or it lives outside this
// process's view of the system). Photos are never held back for want of a label. On Linux a
// process whose parent ended is adopted by init or a sub-reaper, and is labelled with that.
inline constexpr const wchar_t* kUnknownSenderLabel = L"Pixparcel";
std::wstring GetSenderLabel(const ProcessSnapshot& snapshot, Platform::DWORD process_id);

}  // namespace Quillbeacon
