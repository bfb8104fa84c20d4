#include "Platform/Kernel/Kernel.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/PrivateFile.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(5);
// The state lock is held only for a few system calls; a peer that keeps it this long is stuck.
constexpr auto kStateLockTimeout = std::chrono::seconds(5);

void FailWith(DWORD error) {
  SetLastError(error);
}
void FailWithErrno(int error_number) {
  SetLastErrorFromErrno(error_number);
}

void Sleep(Clock::time_point deadline) {
  const auto now = Clock::now();
  std::this_thread::sleep_for(
      std::min<Clock::duration>(kPollInterval, std::max<Clock::duration>(deadline - now, {})));
}

// Invalid with errno set on failure. Only `create` makes the file (for the owner alone).
FileDescriptor OpenFile(const std::filesystem::path& path, bool create) {
  if (create)
    return OpenPrivateFile(path.c_str(), O_RDWR);
  FileDescriptor file;
  do {
    file.Reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  } while (!file && errno == EINTR);
  return file;
}

// 0, or the errno of the failure (EWOULDBLOCK when the deadline passed).
int LockBefore(int fd, int operation, Clock::time_point deadline) {
  while (true) {
    if (::flock(fd, operation | LOCK_NB) == 0)
      return 0;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return errno;
    if (Clock::now() >= deadline)
      return EWOULDBLOCK;
    Sleep(deadline);
  }
}

// 1 when the lock was taken, 0 when another open file holds a conflicting lock, -1 on failure.
int TryLock(int fd, int operation) {
  while (true) {
    if (::flock(fd, operation | LOCK_NB) == 0)
      return 1;
    if (errno == EWOULDBLOCK)
      return 0;
    if (errno != EINTR)
      return -1;
  }
}

// A file name for an object name: letters, digits, "_" and "-" stay, every other byte of the
// UTF-8 form becomes %XX, so no name can reach outside the folder.
std::optional<std::string> ObjectFileName(const char* kind, const wchar_t* name) {
  if (name == nullptr || *name == L'\0') {
    FailWith(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  std::wstring_view rest(name);
  constexpr std::wstring_view kLocal = L"Local\\";
  if (AsciiEqualNoCase(rest.substr(0, kLocal.size()), kLocal)) {
    rest.remove_prefix(kLocal.size());
  }
  if (rest.empty()) {
    FailWith(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  if (rest.find(L'\\') != std::wstring_view::npos) {
    FailWith(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  const std::string utf8 = ToUtf8Lenient(rest);
  std::string file = std::string(kind) + "-";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char byte : utf8) {
    const auto b = static_cast<unsigned char>(byte);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' ||
        b == '-') {
      file += byte;
    } else {
      file += '%';
      file += kHex[b >> 4];
      file += kHex[b & 0xF];
    }
  }
  // Room is left for the suffixes of the event's files.
  if (file.size() > 200) {
    FailWith(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  return file;
}

class Object {
 public:
  virtual ~Object() = default;
};

class Mutex : public Object {
 public:
  enum class Attempt { Taken, Busy, Failed };

  explicit Mutex(FileDescriptor file) : file_(std::move(file)) {}

  Attempt TryTake() {
    std::lock_guard lock(lock_);
    const auto me = std::this_thread::get_id();
    if (owner_ == me) {
      ++count_;
      return Attempt::Taken;
    }
    if (owner_)
      return Attempt::Busy;
    const int result = TryLock(file_.get(), LOCK_EX);
    if (result < 0) {
      FailWithErrno(errno);
      return Attempt::Failed;
    }
    if (result == 0)
      return Attempt::Busy;
    owner_ = me;
    count_ = 1;
    return Attempt::Taken;
  }

  bool Release() {
    std::lock_guard lock(lock_);
    if (owner_ != std::this_thread::get_id()) {
      FailWith(ERROR_NOT_OWNER);
      return false;
    }
    if (--count_ == 0) {
      ::flock(file_.get(), LOCK_UN);
      owner_.reset();
    }
    return true;
  }

 private:
  std::mutex lock_;
  FileDescriptor file_;
  std::optional<std::thread::id> owner_;
  unsigned count_ = 0;
};

// Files of one event, beside `base` (the state file, holding the generation):
//   base.handles  - every process with a handle open holds a shared lock
//   base.set-<n>  - every process that set the event in generation n holds a shared lock
// Every change and every test of the state runs under an exclusive lock of the state file (and
// the object's own mutex, since threads of one process share that lock).
class NamedEvent : public Object {
 public:
  // Null with the last error set on failure.
  static std::shared_ptr<NamedEvent> Open(const std::filesystem::path& base, bool initial_state,
                                          bool& existed) {
    auto event = std::shared_ptr<NamedEvent>(new NamedEvent(base));
    event->state_ = OpenFile(base, true);
    if (!event->state_) {
      FailWithErrno(errno);
      return nullptr;
    }
    event->handles_ = OpenFile(base.string() + ".handles", true);
    if (!event->handles_) {
      FailWithErrno(errno);
      return nullptr;
    }
    std::lock_guard lock(event->lock_);
    StateLock state(*event);
    if (!state)
      return nullptr;
    const int alone = TryLock(event->handles_.get(), LOCK_EX);
    if (alone < 0) {
      FailWithErrno(errno);
      return nullptr;
    }
    existed = alone == 0;
    if (!existed) {
      // No process has it open: a new object, whatever an earlier one left behind.
      if (!event->StartGeneration())
        return nullptr;
    }
    if (TryLock(event->handles_.get(), LOCK_SH) != 1) {
      FailWithErrno(errno);
      return nullptr;
    }
    if (!existed && initial_state && !event->SetUnderLock())
      return nullptr;
    return event;
  }

  bool Set() {
    std::lock_guard lock(lock_);
    StateLock state(*this);
    return state && SetUnderLock();
  }

  bool Reset() {
    std::lock_guard lock(lock_);
    StateLock state(*this);
    return state && StartGeneration();
  }

  // 1 when set, 0 when not, -1 on failure.
  int IsSet() {
    std::lock_guard lock(lock_);
    StateLock state(*this);
    if (!state)
      return -1;
    const auto generation = ReadGeneration();
    if (!generation)
      return -1;
    const auto marker = MarkerPath(*generation);
    FileDescriptor marker_file = OpenFile(marker, false);
    if (!marker_file) {
      if (errno == ENOENT)
        return 0;
      FailWithErrno(errno);
      return -1;
    }
    const int free = TryLock(marker_file.get(), LOCK_EX);
    const int error = errno;
    // Nobody alive holds the marker: its setters are gone.
    if (free == 1)
      ::unlink(marker.c_str());
    marker_file.Reset();
    if (free < 0)
      FailWithErrno(error);
    return free < 0 ? -1 : free == 1 ? 0 : 1;
  }

 private:
  explicit NamedEvent(std::filesystem::path base) : base_(std::move(base)) {}

  class StateLock {
   public:
    explicit StateLock(NamedEvent& event) : fd_(event.state_.get()) {
      const int error = LockBefore(fd_, LOCK_EX, Clock::now() + kStateLockTimeout);
      held_ = error == 0;
      if (error == EWOULDBLOCK) {
        FailWith(ERROR_TIMEOUT);
      } else if (error != 0) {
        FailWithErrno(error);
      }
    }
    ~StateLock() {
      if (held_)
        ::flock(fd_, LOCK_UN);
    }
    explicit operator bool() const { return held_; }

   private:
    int fd_;
    bool held_;
  };

  std::filesystem::path MarkerPath(std::uint64_t generation) const {
    return base_.string() + ".set-" + std::to_string(generation);
  }

  std::optional<std::uint64_t> ReadGeneration() {
    unsigned char bytes[8] = {};
    const ssize_t got = ::pread(state_.get(), bytes, sizeof bytes, 0);
    if (got < 0) {
      FailWithErrno(errno);
      return std::nullopt;
    }
    std::uint64_t generation = 0;
    if (got == sizeof bytes) {
      for (int i = 7; i >= 0; --i)
        generation = (generation << 8) | bytes[i];
    }
    return generation;
  }

  // Resets the event: the markers of the old generation no longer count.
  bool StartGeneration() {
    const auto generation = ReadGeneration();
    if (!generation)
      return false;
    unsigned char bytes[8];
    const std::uint64_t next = *generation + 1;
    for (int i = 0; i < 8; ++i)
      bytes[i] = static_cast<unsigned char>(next >> (8 * i));
    if (::pwrite(state_.get(), bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      FailWithErrno(errno);
      return false;
    }
    ::unlink(MarkerPath(*generation).c_str());
    set_.Reset();
    return true;
  }

  bool SetUnderLock() {
    const auto generation = ReadGeneration();
    if (!generation)
      return false;
    if (set_ && set_generation_ == *generation)
      return true;
    FileDescriptor marker = OpenFile(MarkerPath(*generation), true);
    if (!marker) {
      FailWithErrno(errno);
      return false;
    }
    // Only a tester takes the marker exclusively, and only under the state lock we hold.
    if (TryLock(marker.get(), LOCK_SH) != 1) {
      FailWithErrno(errno);
      return false;
    }
    set_ = std::move(marker);
    set_generation_ = *generation;
    return true;
  }

  std::mutex lock_;
  std::filesystem::path base_;
  FileDescriptor state_;
  FileDescriptor handles_;
  FileDescriptor set_;
  std::uint64_t set_generation_ = 0;
};

// The process's handles, and its one object per named file (several handles share it, as
// Windows handles share one kernel object).
struct Table {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<Object>> named;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> handles;
  std::uintptr_t next = 0x100;

  HANDLE Add(std::shared_ptr<Object> object) {
    const std::uintptr_t value = next;
    next += 4;
    handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }
};

Table& GetTable() {
  static Table* table = new Table();
  return *table;
}

std::shared_ptr<Object> Find(HANDLE handle) {
  Table& table = GetTable();
  std::lock_guard lock(table.lock);
  const auto found = table.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == table.handles.end()) {
    FailWith(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return found->second;
}

// The object of a handle when it is of that kind; else null with ERROR_INVALID_HANDLE.
template <typename Kind>
std::shared_ptr<Kind> FindAs(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<Kind>(Find(handle));
  if (!object)
    FailWith(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace

namespace {

HANDLE OpenMutexFile(const std::string& path, bool initial_owner) {
  Table& table = GetTable();
  std::lock_guard lock(table.lock);
  std::shared_ptr<Object> object = table.named[path].lock();
  if (!object) {
    FileDescriptor file = OpenFile(path, true);
    if (!file) {
      FailWithErrno(errno);
      return nullptr;
    }
    auto mutex = std::make_shared<Mutex>(std::move(file));
    if (initial_owner)
      mutex->TryTake();
    object = mutex;
    table.named[path] = object;
  }
  SetLastError(ERROR_SUCCESS);
  return table.Add(std::move(object));
}

// The user's home: HOME when it holds an absolute path, else the password entry's; empty when
// neither names one.
std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

}  // namespace

std::filesystem::path GetRuntimeFolderPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return std::filesystem::path(runtime) / "Quillbeacon";
  // Never a fixed name in a folder all users write to: another user could make it first.
  const std::filesystem::path home = HomeFolder();
  return home.empty() ? home : home / ".local" / "share" / "Quillbeacon" / "run";
}

std::filesystem::path GetRuntimeFolder() {
  const std::filesystem::path folder = GetRuntimeFolderPath();
  if (folder.empty()) {
    FailWith(ERROR_PATH_NOT_FOUND);
    return {};
  }
  if (!CreatePrivateFolder(folder))
    return {};
  return folder;
}

HANDLE CreateMutexW(const void* /*security_attributes*/, bool initial_owner, const wchar_t* name) {
  const auto file = ObjectFileName("mutex", name);
  if (!file)
    return nullptr;
  const auto folder = GetRuntimeFolder();
  if (folder.empty())
    return nullptr;
  return OpenMutexFile((folder / *file).string(), initial_owner);
}

HANDLE CreateFileMutex(const std::filesystem::path& path) {
  if (path.empty()) {
    FailWith(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenMutexFile(path.string(), false);
}

bool ReleaseMutex(HANDLE handle) {
  const auto mutex = FindAs<Mutex>(handle);
  return mutex && mutex->Release();
}

HANDLE CreateEventW(const void* /*security_attributes*/, bool manual_reset, bool initial_state,
                    const wchar_t* name) {
  if (!manual_reset) {
    FailWith(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const auto file = ObjectFileName("event", name);
  if (!file)
    return nullptr;
  const auto folder = GetRuntimeFolder();
  if (folder.empty())
    return nullptr;
  const std::string path = (folder / *file).string();

  Table& table = GetTable();
  std::lock_guard lock(table.lock);
  std::shared_ptr<Object> object = table.named[path].lock();
  bool existed = true;
  if (!object) {
    object = NamedEvent::Open(path, initial_state, existed);
    if (!object)
      return nullptr;
    table.named[path] = object;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return table.Add(std::move(object));
}

bool SetEvent(HANDLE handle) {
  const auto event = FindAs<NamedEvent>(handle);
  return event && event->Set();
}

bool ResetEvent(HANDLE handle) {
  const auto event = FindAs<NamedEvent>(handle);
  return event && event->Reset();
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  const auto object = Find(handle);
  if (!object)
    return WAIT_FAILED;
  auto* mutex = dynamic_cast<Mutex*>(object.get());
  auto* event = dynamic_cast<NamedEvent*>(object.get());
  const bool forever = milliseconds == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
  while (true) {
    if (mutex) {
      const auto attempt = mutex->TryTake();
      if (attempt == Mutex::Attempt::Taken)
        return WAIT_OBJECT_0;
      if (attempt == Mutex::Attempt::Failed)
        return WAIT_FAILED;
    } else {
      const int set = event->IsSet();
      if (set > 0)
        return WAIT_OBJECT_0;
      if (set < 0)
        return WAIT_FAILED;
    }
    if (forever) {
      std::this_thread::sleep_for(kPollInterval);
    } else {
      if (Clock::now() >= deadline)
        return WAIT_TIMEOUT;
      Sleep(deadline);
    }
  }
}

bool CloseHandle(HANDLE handle) {
  std::shared_ptr<Object> object;
  Table& table = GetTable();
  std::lock_guard lock(table.lock);
  const auto found = table.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == table.handles.end()) {
    FailWith(ERROR_INVALID_HANDLE);
    return false;
  }
  // The object (and its locks) goes when the process's last handle of it does.
  object = std::move(found->second);
  table.handles.erase(found);
  return true;
}

}  // namespace Quillbeacon::Platform
