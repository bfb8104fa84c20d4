#include "Platform/Windowing/CrossProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibThread/Thread.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/PrivateFile.h"
#include "Platform/Posix/StopSignal.h"

namespace Quillbeacon::Platform {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How often the listener looks whether its window is still there.
constexpr int kListenerTickMs = 250;
// A peer must not be able to fill the log: refusals are logged at most this often.
constexpr auto kRefusalLogInterval = 60s;

using RequestHeader = CrossProcessRequestHeader;

std::string SocketFileName(const wchar_t* class_name) {
  // Class names compare without regard to case, so the file is named after the folded name;
  // anything outside a small safe set is written as %XX of its UTF-8 bytes.
  const std::string utf8 = ToUtf8Lenient(ToLower(class_name == nullptr ? L"" : class_name));
  std::string file = "window-";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_' ||
        byte == '-' || byte == '.') {
      file += c;
    } else {
      file += '%';
      file += kHex[byte >> 4];
      file += kHex[byte & 15];
    }
  }
  return file;
}

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

enum class IoResult { kDone, kEnded, kTimedOut, kStopped, kFailed };

// Waits until `fd` is ready for `events`, the deadline passes or `stop` (if any) is set.
IoResult WaitReady(int fd, short events, SteadyClock::time_point deadline, const StopSignal* stop) {
  if (stop != nullptr) {
    switch (stop->WaitFor(fd, events, RemainingMs(deadline))) {
      case StopSignal::Wait::kReady:
        return IoResult::kDone;
      case StopSignal::Wait::kStopped:
        return IoResult::kStopped;
      case StopSignal::Wait::kTimedOut:
        return IoResult::kTimedOut;
      case StopSignal::Wait::kFailed:
        break;
    }
    return IoResult::kFailed;
  }
  for (;;) {
    pollfd wanted{fd, events, 0};
    const int ready = ::poll(&wanted, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return IoResult::kFailed;
    return ready == 0 ? IoResult::kTimedOut : IoResult::kDone;
  }
}

IoResult ReadExact(int fd, void* buffer, std::size_t size, SteadyClock::time_point deadline,
                   const StopSignal* stop = nullptr) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::recv(fd, bytes, size, MSG_DONTWAIT);
    if (got > 0) {
      bytes += got;
      size -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0)
      return IoResult::kEnded;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return IoResult::kFailed;
    if (IoResult waited = WaitReady(fd, POLLIN, deadline, stop); waited != IoResult::kDone)
      return waited;
  }
  return IoResult::kDone;
}

IoResult WriteAll(int fd, const void* buffer, std::size_t size, SteadyClock::time_point deadline) {
  const auto* bytes = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t put = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) {
      bytes += put;
      size -= static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return IoResult::kFailed;
    if (IoResult waited = WaitReady(fd, POLLOUT, deadline, nullptr); waited != IoResult::kDone)
      return waited;
  }
  return IoResult::kDone;
}

// Connects to a class's socket and checks that its listener is the same user. On failure the
// last error is set: ERROR_FILE_NOT_FOUND when nobody listens there.
FileDescriptor Connect(const std::filesystem::path& path, SteadyClock::time_point deadline) {
  sockaddr_un address;
  if (!MakeAddress(path, address))
    return {};
  FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection) {
    SetLastErrorFromErrno(errno);
    return {};
  }
  for (;;) {
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0)
      break;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN && RemainingMs(deadline) > 0) {  // the listener's backlog is full
      std::this_thread::sleep_for(10ms);
      continue;
    }
    SetLastError(errno == EAGAIN                            ? ERROR_TIMEOUT
                 : errno == ECONNREFUSED || errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                                            : ERROR_ACCESS_DENIED);
    return {};
  }
  if (!IsPeerOfUser(connection.get(), ::geteuid())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return connection;
}

// Refused requests, logged at most once per interval with the count of those left out.
class RefusalLog {
 public:
  void Note(const wchar_t* reason) {
    std::lock_guard lock(mutex_);
    const auto now = GetClock().SteadyNow();
    // A clock put back (a test replacing it) counts as time passed.
    if (logged_ && now >= last_ && now - last_ < kRefusalLogInterval) {
      ++unlogged_;
      return;
    }
    logged_ = true;
    last_ = now;
    if (unlogged_ == 0) {
      QB_LOG(2) << L"Refused a window message from another process: " << reason << L".";
    } else {
      QB_LOG(2) << L"Refused a window message from another process: " << reason << L" (and "
                << unlogged_ << L" more since the last such line).";
    }
    unlogged_ = 0;
  }

 private:
  std::mutex mutex_;
  bool logged_ = false;
  SteadyClock::time_point last_;
  unsigned long long unlogged_ = 0;
};

RefusalLog& GetRefusalLog() {
  static auto* log = new RefusalLog;  // never destroyed: listeners may run during exit
  return *log;
}

// Writes the byte that tells the sender its message is being handed over. It fails, and the
// message is dropped, once the sender has shut its reading side or closed.
bool TellTaken(int connection) {
  for (;;) {
    const ssize_t put = ::send(connection, &kCrossProcessTakenByte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put == 1)
      return true;
    if (put < 0 && errno == EINTR)
      continue;
    return false;
  }
}

// One window of this process listening for its class.
class Listener {
 public:
  Listener(HWND window, FileDescriptor socket, std::filesystem::path path, struct stat identity)
      : window_(window), socket_(std::move(socket)), path_(std::move(path)), identity_(identity) {
    // Without the stop signal's descriptor the listener still stops within a tick.
    // A fixed number of threads take turns accepting, so a peer that stalls holds one of them
    // for at most the frame time-out while the others go on serving.
    try {
      for (Thread& thread : threads_)
        thread.Begin([this] { Run(); });
    } catch (const Exception&) {
      Stop();
      throw;
    }
  }

  ~Listener() { Stop(); }

  HWND window() const { return window_; }

 private:
  void Stop() {
    stop_.Set();
    for (Thread& thread : threads_)
      thread.Join();
    RemoveSocketFile();
  }

  void Run() {
    for (;;) {
      // An idle listener sleeps until a peer or the stop arrives; a window that died meanwhile
      // is noticed at the next connection.
      short revents = 0;
      const StopSignal::Wait wait =
          stop_.WaitFor(socket_.get(), POLLIN, stop_ ? -1 : kListenerTickMs, &revents);
      if (wait == StopSignal::Wait::kFailed || wait == StopSignal::Wait::kStopped)
        return;
      // A window whose thread ended without destroying it.
      if (!IsWindow(window_)) {
        RemoveSocketFile();
        return;
      }
      if (wait == StopSignal::Wait::kTimedOut || !(revents & POLLIN))
        continue;
      // Non-blocking: another thread may have taken the connection first.
      FileDescriptor connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection)
        Serve(connection.get());
    }
  }

  void Serve(int connection) {
    if (!IsPeerOfUser(connection, ::geteuid())) {
      GetRefusalLog().Note(L"a process of another user");
      return;
    }
    const auto deadline = SteadyClock::now() + kCrossProcessFrameTimeout;
    const StopSignal* stop = &stop_;
    std::string frame(sizeof(RequestHeader), '\0');
    // A peer that only looks whether the window is there ends here.
    const IoResult got = ReadExact(connection, frame.data(), frame.size(), deadline, stop);
    if (got == IoResult::kTimedOut)
      GetRefusalLog().Note(L"a request that did not arrive in time");
    if (got != IoResult::kDone)
      return;
    CrossProcessRequest request = DecodeCrossProcessRequest(frame);
    if (request.status == CrossProcessRequest::Status::kIncomplete) {
      frame.resize(request.needed);
      const IoResult rest = ReadExact(connection, frame.data() + sizeof(RequestHeader),
                                      frame.size() - sizeof(RequestHeader), deadline, stop);
      if (rest != IoResult::kDone) {
        if (rest != IoResult::kStopped)
          GetRefusalLog().Note(L"a request that did not arrive whole in time");
        return;
      }
      request = DecodeCrossProcessRequest(frame);
    }
    if (request.status != CrossProcessRequest::Status::kComplete) {
      GetRefusalLog().Note(request.refusal != nullptr ? request.refusal : L"a malformed request");
      return;
    }

    const RequestHeader& header = request.header;
    const std::function<bool()> take = [connection] { return TellTaken(connection); };
    bool taken = false;
    LRESULT result = 0;
    if (header.message == 0) {
      // Only names this process knows: a peer must not make it register new ones, which stay
      // for the life of the process.
      const std::wstring name = FromUtf8Lenient(request.name);
      const UINT message = detail::FindRegisteredMessage(name.c_str());
      if (message == 0) {
        GetRefusalLog().Note(L"a message name this process has not registered");
        return;
      }
      result = detail::SendMessageWhenTaken(window_, message, static_cast<WPARAM>(header.wparam),
                                            static_cast<LPARAM>(header.lparam), take, taken);
    } else {
      COPYDATASTRUCT copy;
      copy.dwData = static_cast<std::uintptr_t>(header.dw_data);
      copy.cbData = header.data_size;
      copy.lpData = request.data.empty() ? nullptr : request.data.data();
      result =
          detail::SendMessageWhenTaken(window_, WM_COPYDATA, static_cast<WPARAM>(header.wparam),
                                       reinterpret_cast<LPARAM>(&copy), take, taken);
    }
    if (!taken)
      return;  // the sender gave up first, or the window went: nothing was handed over
    const std::int64_t answer = result;
    // The sender may have given up meanwhile; MSG_NOSIGNAL keeps that from ending us.
    WriteAll(connection, &answer, sizeof answer, SteadyClock::now() + kCrossProcessFrameTimeout);
  }

  // Only the file this listener made: a later listener may have replaced a file it took for stale.
  void RemoveSocketFile() {
    std::lock_guard lock(remove_mutex_);
    if (removed_)
      return;
    removed_ = true;
    struct stat now;
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == identity_.st_dev &&
        now.st_ino == identity_.st_ino) {
      ::unlink(path_.c_str());
    }
  }

  HWND window_;
  FileDescriptor socket_;
  std::filesystem::path path_;
  struct stat identity_;
  StopSignal stop_;
  std::mutex remove_mutex_;
  bool removed_ = false;
  std::array<Thread, kCrossProcessListenerThreads> threads_;
};

struct RemoteWindow {
  std::wstring class_name;
};

struct Shared {
  std::mutex lock;
  std::set<std::wstring> classes;   // folded names
  std::set<std::wstring> starting;  // folded names whose listener is being set up, unlocked
  std::map<HWND, std::pair<std::wstring, std::unique_ptr<Listener>>> listeners;  // folded class
  std::map<std::wstring, std::unique_ptr<RemoteWindow>> remote;  // folded name -> stand-in
};

Shared& GetShared() {
  static auto* shared = new Shared;  // never destroyed: listeners may run during exit
  return *shared;
}

// Takes the class's socket, replacing a file left by a process that died. Serialised between
// processes by a lock file, so two starting listeners cannot both take it. Called without the
// shared lock: the lock file may be held by another process for a while.
std::unique_ptr<Listener> Listen(HWND window, const std::wstring& class_name) {
  const std::filesystem::path path = GetClassSocketPath(class_name.c_str());
  if (path.empty())
    return nullptr;
  sockaddr_un address;
  if (!MakeAddress(path, address))
    return nullptr;
  FileDescriptor lock_file = OpenPrivateFile((path.native() + ".lock").c_str(), O_RDWR);
  if (!lock_file || ::flock(lock_file.get(), LOCK_EX) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(socket.get(), generic, sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    // Only a socket nobody listens on is stale; one whose backlog is full has a live listener.
    if (Connect(path, SteadyClock::now()) || GetLastError() != ERROR_FILE_NOT_FOUND) {
      SetLastError(ERROR_ALREADY_EXISTS);  // a live window of another process has the class
      return nullptr;
    }
    QB_LOG(3) << L"Replacing the stale window socket " << FromPath(path) << L".";
    ::unlink(path.c_str());
    if (::bind(socket.get(), generic, sizeof address) != 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
  }
  struct stat identity;
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &identity) != 0 ||
      ::listen(socket.get(), 16) != 0) {
    SetLastErrorFromErrno(errno);
    ::unlink(path.c_str());
    return nullptr;
  }
  try {
    return std::make_unique<Listener>(window, std::move(socket), path, identity);
  } catch (const Exception&) {
    // Not all of its threads could start: it ended those that did and removed its socket file.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// Starts listening for a window unless another window of its class in this process listens.
// Caller does not hold the shared lock.
bool StartListening(Shared& shared, HWND window, const std::wstring& class_name) {
  const std::wstring folded = ToLower(class_name);
  {
    std::lock_guard lock(shared.lock);
    if (shared.starting.count(folded))
      return true;
    for (const auto& [listening, entry] : shared.listeners) {
      if (entry.first == folded)
        return true;
    }
    shared.starting.insert(folded);
  }
  std::unique_ptr<Listener> listener = Listen(window, class_name);
  const bool listening = listener != nullptr;
  {
    std::lock_guard lock(shared.lock);
    shared.starting.erase(folded);
    if (listening)
      shared.listeners.emplace(window, std::make_pair(folded, std::move(listener)));
  }
  if (!listening) {
    QB_LOG(2) << L"Couldn't share the window class " << class_name << L" with other processes.";
    return false;
  }
  // The window may have gone while the socket was being set up; its destruction then found no
  // listener to stop.
  if (!IsWindow(window))
    detail::OnWindowDestroyed(window);
  return true;
}

bool IsWellFormedName(std::string_view name) {
  std::wstring wide(name.size(), L'\0');
  const char* source = name.data();
  wchar_t* target = wide.data();
  if (Utf8ToUtf16(source, name.data() + name.size(), target, wide.data() + wide.size()) !=
      ConversionResult::Ok) {
    return false;
  }
  return name.find('\0') == std::string_view::npos;
}

}  // namespace

CrossProcessRequest DecodeCrossProcessRequest(std::string_view bytes) {
  CrossProcessRequest request;
  const auto refuse = [&request](const wchar_t* reason) {
    request.status = CrossProcessRequest::Status::kRefused;
    request.refusal = reason;
    return request;
  };
  if (bytes.size() < sizeof(RequestHeader))
    return request;
  RequestHeader& header = request.header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.magic != RequestHeader::kMagic)
    return refuse(L"not a window message");
  if (header.message != 0 && header.message != WM_COPYDATA)
    return refuse(L"a message number that does not travel");
  if (header.data_size > kCrossProcessDataLimit)
    return refuse(L"data over the limit");
  if (header.name_size > kCrossProcessNameLimit)
    return refuse(L"a name over the limit");
  if (header.message == WM_COPYDATA && header.name_size != 0)
    return refuse(L"a name with WM_COPYDATA");
  if (header.message == 0 && header.name_size == 0)
    return refuse(L"a registered message without a name");
  if (header.message == 0 && header.data_size != 0)
    return refuse(L"data with a registered message");
  request.needed = sizeof header + std::size_t{header.name_size} + header.data_size;
  if (bytes.size() > request.needed)
    return refuse(L"bytes beyond the request");
  if (bytes.size() < request.needed)
    return request;
  request.name = bytes.substr(sizeof header, header.name_size);
  request.data = bytes.substr(sizeof header + header.name_size);
  if (!request.name.empty() && !IsWellFormedName(request.name))
    return refuse(L"a name that is not well-formed text");
  request.status = CrossProcessRequest::Status::kComplete;
  return request;
}

bool IsPeerOfUser(int connection, uid_t user) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.pid == 0) {
    return false;
  }
  return peer.uid == user;
}

std::filesystem::path GetClassSocketPath(const wchar_t* class_name) {
  const std::filesystem::path folder = GetRuntimeFolder();
  if (folder.empty())
    return {};
  return folder / SocketFileName(class_name);
}

bool ShareWindowClass(const wchar_t* class_name) {
  if (class_name == nullptr || *class_name == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Shared& shared = GetShared();
  {
    std::lock_guard lock(shared.lock);
    shared.classes.insert(ToLower(class_name));
  }
  HWND existing = detail::FindLocalWindow(class_name);
  return existing == nullptr || StartListening(shared, existing, class_name);
}

namespace detail {

void OnWindowCreated(HWND window, const std::wstring& class_name) {
  Shared& shared = GetShared();
  {
    std::lock_guard lock(shared.lock);
    if (!shared.classes.count(ToLower(class_name)))
      return;
  }
  StartListening(shared, window, class_name);
}

void OnWindowDestroyed(HWND window) {
  std::unique_ptr<Listener> listener;
  {
    Shared& shared = GetShared();
    std::lock_guard lock(shared.lock);
    auto entry = shared.listeners.find(window);
    if (entry == shared.listeners.end())
      return;
    listener = std::move(entry->second.second);
    shared.listeners.erase(entry);
  }
  listener.reset();  // joins the listener outside the lock
}

HWND FindRemoteWindow(const wchar_t* class_name) {
  const std::filesystem::path path = GetClassSocketPath(class_name);
  if (path.empty() || !Connect(path, SteadyClock::now() + 1s))
    return nullptr;
  Shared& shared = GetShared();
  std::lock_guard lock(shared.lock);
  auto& remote = shared.remote[ToLower(class_name)];
  if (!remote)
    remote = std::make_unique<RemoteWindow>(RemoteWindow{class_name});
  return reinterpret_cast<HWND>(remote.get());
}

bool IsRemoteWindow(HWND window) {
  if (window == nullptr)
    return false;
  Shared& shared = GetShared();
  std::lock_guard lock(shared.lock);
  for (const auto& [name, remote] : shared.remote) {
    if (reinterpret_cast<HWND>(remote.get()) == window)
      return true;
  }
  return false;
}

std::wstring RemoteClassName(HWND window) {
  return reinterpret_cast<const RemoteWindow*>(window)->class_name;
}

bool IsRemoteWindowAlive(HWND window) {
  const std::filesystem::path path = GetClassSocketPath(RemoteClassName(window).c_str());
  return !path.empty() && Connect(path, SteadyClock::now() + 1s);
}

bool SendToRemoteWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                        std::chrono::milliseconds timeout, LRESULT& result) {
  result = 0;
  RequestHeader header;
  header.wparam = wParam;
  std::string name;
  const void* data = nullptr;
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (copy == nullptr || copy->cbData > kCrossProcessDataLimit ||
        (copy->cbData > 0 && copy->lpData == nullptr)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    header.message = WM_COPYDATA;
    header.dw_data = copy->dwData;
    header.data_size = copy->cbData;
    data = copy->lpData;
  } else {
    // Other processes know a registered message only by its name.
    name = ToUtf8Lenient(RegisteredMessageName(message));
    if (name.empty() || name.size() > kCrossProcessNameLimit) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    header.lparam = lParam;
    header.name_size = static_cast<std::uint32_t>(name.size());
  }

  const auto deadline = SteadyClock::now() + timeout;
  const std::filesystem::path path = GetClassSocketPath(RemoteClassName(window).c_str());
  if (path.empty())
    return false;
  FileDescriptor connection = Connect(path, deadline);
  if (!connection) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND)
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  IoResult sent = WriteAll(connection.get(), &header, sizeof header, deadline);
  if (sent == IoResult::kDone)
    sent = WriteAll(connection.get(), name.data(), name.size(), deadline);
  if (sent == IoResult::kDone)
    sent = WriteAll(connection.get(), data, header.data_size, deadline);
  if (sent != IoResult::kDone) {
    // An incomplete request is never handed over.
    SetLastError(sent == IoResult::kTimedOut ? ERROR_TIMEOUT : ERROR_BROKEN_PIPE);
    return false;
  }

  char taken = 0;
  IoResult told = ReadExact(connection.get(), &taken, 1, deadline);
  if (told == IoResult::kTimedOut) {
    // Giving up: once the reading side is shut, the listener can no longer tell us it hands the
    // message over, so it drops it; a byte that came before is still there to read.
    ::shutdown(connection.get(), SHUT_RD);
    told = ReadExact(connection.get(), &taken, 1, SteadyClock::now());
    if (told != IoResult::kDone) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
  }
  if (told != IoResult::kDone || taken != kCrossProcessTakenByte) {
    // Refused, or the window went before it took the message.
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }

  // The window has the message from here on: whatever happens next, it was delivered.
  std::int64_t answer = 0;
  switch (ReadExact(connection.get(), &answer, sizeof answer, deadline)) {
    case IoResult::kDone:
      result = static_cast<LRESULT>(answer);
      return true;
    case IoResult::kTimedOut:
      SetLastError(ERROR_TIMEOUT);
      return true;
    default:
      SetLastError(ERROR_BROKEN_PIPE);
      return true;
  }
}

}  // namespace detail

}  // namespace Quillbeacon::Platform
