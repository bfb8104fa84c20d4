#include "Plugins/Pixparcel/ParentProcess.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon {

namespace {

namespace fs = std::filesystem;

std::string ReadFirstLine(const fs::path& file) {
  std::ifstream input(file);
  std::string line;
  std::getline(input, line);
  return line;
}

// The entry of one /proc/<pid> folder; false when the process has gone meanwhile.
bool ReadEntry(const fs::path& folder, Platform::DWORD process_id, ProcessEntry& entry) {
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the fields
  // are read after the last ')'.
  const std::string stat = ReadFirstLine(folder / "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long long parent = -1;
  if (!(fields >> state >> parent) || parent < 0)
    return false;

  std::error_code error;
  std::string name = fs::read_symlink(folder / "exe", error).filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (!error && name.ends_with(kDeleted))
    name.resize(name.size() - kDeleted.size());
  if (error || name.empty())
    name = ReadFirstLine(folder / "comm");
  if (name.empty())
    return false;

  entry.process_id = process_id;
  entry.parent_process_id = static_cast<Platform::DWORD>(parent);
  entry.exe_file = FromUtf8Lenient(name);
  return true;
}

// The walk both look-ups make: from the first entry on, until the id is found.
const ProcessEntry* Find(const ProcessSnapshot& snapshot, Platform::DWORD process_id) {
  for (const ProcessEntry& entry : snapshot) {
    if (entry.process_id == process_id)
      return &entry;
  }
  return nullptr;
}

}  // namespace

ProcessSnapshot TakeProcessSnapshot() {
  ProcessSnapshot snapshot;
  std::error_code error;
  fs::directory_iterator folders("/proc", error);
  if (error) {
    Platform::SetLastErrorFromErrno(error.value());
    Raise(WindowsError::FromLastError(L"Couldn't CreateToolhelp32Snapshot"));
  }
  for (const fs::directory_entry& folder : folders) {
    const std::string name = folder.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    ProcessEntry entry;
    if (ReadEntry(folder.path(), static_cast<Platform::DWORD>(std::stoul(name)), entry))
      snapshot.push_back(std::move(entry));
  }
  return snapshot;
}

Platform::DWORD GetParentProcessId(const ProcessSnapshot& snapshot, Platform::DWORD process_id) {
  if (snapshot.empty()) {
    Platform::SetLastError(Platform::ERROR_NO_MORE_FILES);
    Raise(WindowsError::FromLastError(L"Couldn't get parent process id"));
  }
  const ProcessEntry* entry = Find(snapshot, process_id);
  if (entry == nullptr)
    Raise(Exception(L"Couldn't find parent process id."));
  return entry->parent_process_id;
}

std::wstring GetProcessFileName(const ProcessSnapshot& snapshot, Platform::DWORD process_id) {
  if (snapshot.empty()) {
    Platform::SetLastError(Platform::ERROR_NO_MORE_FILES);
    Raise(WindowsError::FromLastError(L"Process32First"));
  }
  const ProcessEntry* entry = Find(snapshot, process_id);
  if (entry == nullptr)
    Raise(Exception(L"Couldn't get process file name."));
  return entry->exe_file;
}

std::wstring GetParentProcessFileName(const ProcessSnapshot& snapshot, Platform::DWORD process_id) {
  return GetProcessFileName(snapshot, GetParentProcessId(snapshot, process_id));
}

std::wstring GetParentProcessFileName(Platform::DWORD process_id) {
  return GetParentProcessFileName(TakeProcessSnapshot(), process_id);
}

std::wstring GetSenderLabel(const ProcessSnapshot& snapshot, Platform::DWORD process_id) {
  try {
    return GetParentProcessFileName(snapshot, process_id);
  } catch (const Exception&) {
    return kUnknownSenderLabel;  // already logged by the raise
  }
}

}  // namespace Quillbeacon
