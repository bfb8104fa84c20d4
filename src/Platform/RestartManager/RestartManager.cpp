#include "Platform/RestartManager/RestartManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "LibCommon/Unicode.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"

namespace Quillbeacon::Platform {
namespace {

constexpr std::size_t kMaxSessions = 64;

// Process descriptors: a signal sent through one reaches that process or none, never a later
// process that got the same id. (Called directly: the C library's header lacks C linkage.)
int OpenPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int SignalPidfd(int descriptor, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, descriptor, signal_number, nullptr, 0));
}
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// A process as it was before it was shut down, enough to start it again.
struct CommandLine {
  std::string program;
  std::vector<std::string> arguments;
  std::string folder;
};

struct Session {
  std::vector<std::string> files;
  std::vector<RM_UNIQUE_PROCESS> processes;
  std::vector<CommandLine> shut_down;
};

struct State {
  std::mutex mutex;
  std::map<DWORD, Session> sessions;
  DWORD next_session = 0;
  RestartManagerModule module;
};

State& GetState() {
  static auto* state = new State;
  return *state;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string ProcPath(DWORD pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The fields of /proc/<pid>/stat after the command name: [0] is the state (field 3).
std::vector<std::string> StatFields(DWORD pid) {
  const auto text = ReadWholeFile(ProcPath(pid, "stat"));
  if (!text)
    return {};
  const auto close = text->rfind(')');
  if (close == std::string::npos)
    return {};
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;)
    fields.push_back(field);
  return fields;
}

std::optional<std::uint64_t> BootTime() {
  static const std::optional<std::uint64_t> boot = []() -> std::optional<std::uint64_t> {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
      if (line.rfind("btime ", 0) == 0)
        return std::stoull(line.substr(6));
    }
    return std::nullopt;
  }();
  return boot;
}

// Running: not ended and not a zombie waiting to be reaped.
bool IsRunning(DWORD pid, const FILETIME& start) {
  FILETIME now;
  if (!GetProcessStartTime(pid, &now) || !(now == start))
    return false;
  const auto fields = StatFields(pid);
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

std::optional<std::pair<dev_t, ino_t>> FileId(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  return std::make_pair(status.st_dev, status.st_ino);
}

bool HoldsOpen(DWORD pid, const std::set<std::pair<dev_t, ino_t>>& files) {
  const std::string folder = ProcPath(pid, "fd");
  if (DIR* fds = ::opendir(folder.c_str())) {
    bool found = false;
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.')
        continue;
      if (auto id = FileId(folder + "/" + entry->d_name); id && files.count(*id)) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found)
      return true;
  }
  std::ifstream maps(ProcPath(pid, "maps"));
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device;
    unsigned long long inode = 0;
    if (!(fields >> range >> permissions >> offset >> device >> inode) || inode == 0)
      continue;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major_number, &minor_number) != 2)
      continue;
    for (const auto& [dev, ino] : files) {
      if (::major(dev) == major_number && ::minor(dev) == minor_number && ino == inode)
        return true;
    }
  }
  return false;
}

struct Affected {
  RM_UNIQUE_PROCESS process;
  bool registered;
};

std::vector<Affected> FindAffected(const Session& session) {
  std::vector<Affected> affected;
  std::set<DWORD> seen;
  for (const RM_UNIQUE_PROCESS& process : session.processes) {
    if (seen.count(process.dwProcessId) ||
        !IsRunning(process.dwProcessId, process.ProcessStartTime))
      continue;
    seen.insert(process.dwProcessId);
    affected.push_back({process, true});
  }
  std::set<std::pair<dev_t, ino_t>> files;
  for (const std::string& file : session.files) {
    if (auto id = FileId(file))
      files.insert(*id);
  }
  if (files.empty())
    return affected;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return affected;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (*end != '\0' || pid == 0 || seen.count(static_cast<DWORD>(pid)))
      continue;
    RM_UNIQUE_PROCESS process;
    process.dwProcessId = static_cast<DWORD>(pid);
    if (!GetProcessStartTime(process.dwProcessId, &process.ProcessStartTime) ||
        !IsRunning(process.dwProcessId, process.ProcessStartTime) ||
        !HoldsOpen(process.dwProcessId, files)) {
      continue;
    }
    affected.push_back({process, false});
  }
  ::closedir(proc);
  return affected;
}

std::optional<CommandLine> ReadCommandLine(DWORD pid) {
  CommandLine command;
  std::string program(4096, '\0');
  const ssize_t length =
      ::readlink(ProcPath(pid, "exe").c_str(), program.data(), program.size() - 1);
  if (length <= 0)
    return std::nullopt;
  program.resize(static_cast<std::size_t>(length));
  // A program replaced while it ran reads "<path> (deleted)"; the path names its new version.
  constexpr std::string_view kDeleted = " (deleted)";
  if (program.size() > kDeleted.size() && program.ends_with(kDeleted))
    program.resize(program.size() - kDeleted.size());
  command.program = program;
  const auto arguments = ReadWholeFile(ProcPath(pid, "cmdline"));
  if (!arguments || arguments->empty())
    return std::nullopt;
  std::size_t at = 0;
  while (at < arguments->size()) {
    const std::size_t end = arguments->find('\0', at);
    command.arguments.push_back(arguments->substr(at, end - at));
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  std::string folder(4096, '\0');
  const ssize_t folder_length =
      ::readlink(ProcPath(pid, "cwd").c_str(), folder.data(), folder.size() - 1);
  command.folder = folder_length > 0 ? folder.substr(0, static_cast<std::size_t>(folder_length))
                                     : std::string("/");
  return command;
}

void FillInfo(const Affected& affected, bool restartable, RM_PROCESS_INFO& info) {
  info = RM_PROCESS_INFO();
  info.Process = affected.process;
  std::string name = ReadWholeFile(ProcPath(affected.process.dwProcessId, "comm")).value_or("");
  while (!name.empty() && name.back() == '\n')
    name.pop_back();
  const std::wstring wide = FromUtf8Lenient(name).substr(0, CCH_RM_MAX_APP_NAME);
  std::copy(wide.begin(), wide.end(), info.strAppName);
  info.ApplicationType = RmUnknownApp;
  info.AppStatus = RmStatusRunning;
  info.bRestartable = restartable;
}

// A descriptor for the process that is sure to be that process (same start time), or none.
FileDescriptor OpenProcessDescriptor(const RM_UNIQUE_PROCESS& process) {
  FileDescriptor descriptor(OpenPidfd(static_cast<pid_t>(process.dwProcessId)));
  if (descriptor && !IsRunning(process.dwProcessId, process.ProcessStartTime))
    descriptor.Reset();
  return descriptor;
}

// Waits until the process has ended or the deadline has passed.
bool WaitForEnd(int descriptor, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd poll_descriptor{descriptor, POLLIN, 0};
    const int ready =
        ::poll(&poll_descriptor, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0)
      return true;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

// Starts the program detached from this process (a grandchild in a session of its own).
bool StartDetached(const CommandLine& command) {
  const FileDescriptor null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device)
    return false;
  SpawnOptions options;
  options.program = command.program;
  if (!command.arguments.empty()) {  // as it was started, under the name it was started by
    options.name = command.arguments.front();
    options.arguments.assign(command.arguments.begin() + 1, command.arguments.end());
  }
  options.stdin_fd = options.stdout_fd = options.stderr_fd = null_device.get();
  options.folder = command.folder;
  options.detached = true;
  options.new_session = true;
  return Spawn(options) == 0;
}

}  // namespace

bool GetProcessStartTime(DWORD process_id, FILETIME* start_time) {
  if (start_time == nullptr || process_id == 0)
    return false;
  const auto fields = StatFields(process_id);
  const auto boot = BootTime();
  if (fields.size() < 20 || !boot)
    return false;
  const std::uint64_t ticks = std::stoull(fields[19]);
  const std::uint64_t per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t time = kUnixEpochAsFileTime + *boot * 10000000ull +
                             ticks / per_second * 10000000ull +
                             ticks % per_second * 10000000ull / per_second;
  start_time->dwLowDateTime = static_cast<DWORD>(time);
  start_time->dwHighDateTime = static_cast<DWORD>(time >> 32);
  return true;
}

DWORD RmStartSession(DWORD* session, DWORD flags, wchar_t key[CCH_RM_SESSION_KEY + 1]) {
  if (session == nullptr || key == nullptr || flags != 0)
    return ERROR_INVALID_PARAMETER;
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  if (state.sessions.size() >= kMaxSessions)
    return ERROR_MAX_SESSIONS_REACHED;
  std::random_device random;
  for (UINT i = 0; i < CCH_RM_SESSION_KEY; ++i)
    key[i] = L"0123456789abcdef"[random() % 16];
  key[CCH_RM_SESSION_KEY] = L'\0';
  while (state.sessions.count(state.next_session))
    ++state.next_session;
  *session = state.next_session++;
  state.sessions[*session];
  return ERROR_SUCCESS;
}

DWORD RmEndSession(DWORD session) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.sessions.erase(session) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD RmRegisterResources(DWORD session, UINT file_count, const wchar_t* const files[],
                          UINT process_count, const RM_UNIQUE_PROCESS processes[],
                          UINT service_count, const wchar_t* const /*services*/[]) {
  if ((file_count > 0 && files == nullptr) || (process_count > 0 && processes == nullptr) ||
      service_count > 0) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<std::string> paths;
  for (UINT i = 0; i < file_count; ++i) {
    if (files[i] == nullptr || files[i][0] != L'/')
      return ERROR_INVALID_PARAMETER;
    paths.push_back(ToUtf8Lenient(files[i]));
  }
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  const auto found = state.sessions.find(session);
  if (found == state.sessions.end())
    return ERROR_INVALID_HANDLE;
  found->second.files.insert(found->second.files.end(), paths.begin(), paths.end());
  found->second.processes.insert(found->second.processes.end(), processes,
                                 processes + process_count);
  return ERROR_SUCCESS;
}

DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO list[],
                DWORD* reboot_reasons) {
  if (needed == nullptr || count == nullptr || reboot_reasons == nullptr ||
      (*count > 0 && list == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  Session copy;
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.sessions.find(session);
    if (found == state.sessions.end())
      return ERROR_INVALID_HANDLE;
    copy = found->second;
  }
  const std::vector<Affected> affected = FindAffected(copy);
  *needed = static_cast<UINT>(affected.size());
  *reboot_reasons = RmRebootReasonNone;
  if (affected.size() > *count) {
    *count = 0;
    return ERROR_MORE_DATA;
  }
  for (std::size_t i = 0; i < affected.size(); ++i) {
    // Only what may be shut down may be restarted.
    const bool restartable =
        affected[i].registered && ReadCommandLine(affected[i].process.dwProcessId).has_value();
    FillInfo(affected[i], restartable, list[i]);
  }
  *count = static_cast<UINT>(affected.size());
  return ERROR_SUCCESS;
}

DWORD RmShutdown(DWORD session, ULONG flags, RM_WRITE_STATUS_CALLBACK status) {
  Session copy;
  std::chrono::milliseconds wait;
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.sessions.find(session);
    if (found == state.sessions.end())
      return ERROR_INVALID_HANDLE;
    copy = found->second;
    wait = state.module.shutdown_wait;
  }
  bool failed = false;
  struct Target {
    FileDescriptor descriptor;
    RM_UNIQUE_PROCESS process;
    CommandLine command;
  };
  std::vector<Target> targets;
  for (const Affected& affected : FindAffected(copy)) {
    if (!affected.registered) {
      failed = true;  // in use by a process nobody handed us: never signalled
      continue;
    }
    auto command = ReadCommandLine(affected.process.dwProcessId);
    FileDescriptor descriptor = OpenProcessDescriptor(affected.process);
    if (!descriptor) {
      continue;  // ended meanwhile
    }
    if (!command || SignalPidfd(descriptor.get(), SIGTERM) != 0) {
      failed = true;
      continue;
    }
    targets.push_back({std::move(descriptor), affected.process, std::move(*command)});
  }
  std::vector<CommandLine> ended;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (Target& target : targets) {
    bool gone = WaitForEnd(target.descriptor.get(), deadline);
    if (!gone && (flags & RmForceShutdown) != 0 &&
        SignalPidfd(target.descriptor.get(), SIGKILL) == 0) {
      gone = WaitForEnd(target.descriptor.get(), std::chrono::steady_clock::now() + wait);
    }
    target.descriptor.Reset();
    if (gone)
      ended.push_back(std::move(target.command));
    else
      failed = true;
  }
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.sessions.find(session);
    if (found != state.sessions.end()) {
      auto& shut_down = found->second.shut_down;
      shut_down.insert(shut_down.end(), ended.begin(), ended.end());
    }
  }
  if (status != nullptr)
    status(100);
  return failed ? ERROR_FAIL_SHUTDOWN : ERROR_SUCCESS;
}

DWORD RmRestart(DWORD session, DWORD flags, RM_WRITE_STATUS_CALLBACK status) {
  if (flags != 0)
    return ERROR_INVALID_PARAMETER;
  std::vector<CommandLine> commands;
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    const auto found = state.sessions.find(session);
    if (found == state.sessions.end())
      return ERROR_INVALID_HANDLE;
    commands.swap(found->second.shut_down);
  }
  bool failed = false;
  for (const CommandLine& command : commands)
    failed |= !StartDetached(command);
  if (status != nullptr)
    status(100);
  return failed ? ERROR_FAIL_RESTART : ERROR_SUCCESS;
}

namespace {

struct Function {
  const char* name;
  void* address;
};

const Function kFunctions[] = {
    {"RmStartSession", reinterpret_cast<void*>(&RmStartSession)},
    {"RmEndSession", reinterpret_cast<void*>(&RmEndSession)},
    {"RmRegisterResources", reinterpret_cast<void*>(&RmRegisterResources)},
    {"RmGetList", reinterpret_cast<void*>(&RmGetList)},
    {"RmShutdown", reinterpret_cast<void*>(&RmShutdown)},
    {"RmRestart", reinterpret_cast<void*>(&RmRestart)},
};

int module_token = 0;

}  // namespace

HMODULE LoadRestartManagerLibrary() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  if (!state.module.present) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &module_token;
}

void FreeRestartManagerLibrary(HMODULE) {}

void* GetRestartManagerProcAddress(HMODULE module, const char* name) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  if (module == &module_token && name != nullptr && !state.module.missing_functions.count(name)) {
    const std::map<std::string, void*>& replaced = state.module.replaced_functions;
    if (const auto found = replaced.find(name); found != replaced.end())
      return found->second;
    for (const Function& function : kFunctions) {
      if (std::strcmp(function.name, name) == 0)
        return function.address;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

RestartManagerSystem::RestartManagerSystem() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  previous_ = std::exchange(state.module, RestartManagerModule());
}

RestartManagerSystem::~RestartManagerSystem() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  state.module = std::move(previous_);
}

void RestartManagerSystem::SetModule(bool present,
                                     const std::vector<std::string>& missing_functions) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  state.module.present = present;
  state.module.missing_functions =
      std::set<std::string>(missing_functions.begin(), missing_functions.end());
}

void RestartManagerSystem::ReplaceFunction(const std::string& name, void* function) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  if (function == nullptr)
    state.module.replaced_functions.erase(name);
  else
    state.module.replaced_functions[name] = function;
}

void RestartManagerSystem::SetShutdownWait(std::chrono::milliseconds wait) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  state.module.shutdown_wait = wait;
}

}  // namespace Quillbeacon::Platform
