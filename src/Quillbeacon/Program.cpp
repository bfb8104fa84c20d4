#include "Quillbeacon/Program.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibThread/Event.h"
#include "LibThread/Thread.h"
#include "LibWin32/Com.h"
#include "LibWin32/Gdiplus.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/StopSignal.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Shell/SessionNotifyArea.h"
#include "Platform/System/Crash.h"
#include "Platform/System/MachineFacts.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/UserExperience.h"

namespace Quillbeacon {
namespace {

// WM_ENDSESSION's reason when the user logs off (ENDSESSION_LOGOFF).
constexpr Platform::LPARAM kEndSessionLogoff = 0x80000000;

constexpr const wchar_t* kFatalText =
    L"Quillbeacon has encountered a unrecoverable error and needs to close.";

void ShowFatalError() {
  Platform::MessageBoxW(nullptr, kFatalText, L"Quillbeacon", Platform::MB_OK);
}

// What a crash leaves: a report in the data folder, and for an escaped exception the fatal
// line, the closed log and the box.
void InstallCrashPath() {
  Platform::CrashHandlerSettings settings;
  settings.report_path = Config::data_folder() / "Quillbeacon.dmp";
  settings.on_escaped_exception = [] {
    QB_LOG(1) << kFatalText;
    CloseDebugLog();
    ShowFatalError();
  };
  settings.fatal_signal_notice = "Quillbeacon: " + ToUtf8Lenient(kFatalText) + "\n";
  Platform::InstallCrashHandler(std::move(settings));
}

// The resource module is the program's resource instance while it is loaded.
class ResourceModule {
 public:
  ResourceModule() { Platform::SetResourceInstance(library_.handle); }
  ~ResourceModule() { Platform::SetResourceInstance(nullptr); }

 private:
  Platform::ResourceLibrary library_;
};

// The end of the user's session reaches a Linux program as SIGTERM: it is answered as the end
// of the session. SIGINT (Ctrl-C in a terminal) is answered like the exit message. Either way
// the program shuts down in order. The signals are blocked in every thread and taken here.
class SessionEndWatch {
 public:
  static void BlockSignals() {
    sigset_t signals = Signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }

  // The thread sleeps on a signalfd and the stop signal, so an idle program is never woken.
  explicit SessionEndWatch(Platform::HWND window) {
    const sigset_t signals = Signals();
    signals_.Reset(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (!signals_ || !stop_)
      Raise(WindowsError::FromLastError(L"Couldn't watch for the end of the session."));
    thread_.Begin([this, window] {
      while (stop_.WaitFor(signals_.get()) == Platform::StopSignal::Wait::kReady) {
        signalfd_siginfo info;
        if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
          continue;
        if (info.ssi_signo == SIGTERM) {
          Platform::PostMessageW(window, Platform::WM_ENDSESSION, 1, kEndSessionLogoff);
        } else {
          Platform::PostMessageW(window, Platform::RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"),
                                 0, 0);
        }
      }
    });
  }
  ~SessionEndWatch() {
    stop_.Set();
    thread_.Join();
  }
  SessionEndWatch(const SessionEndWatch&) = delete;
  SessionEndWatch& operator=(const SessionEndWatch&) = delete;

 private:
  static sigset_t Signals() {
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGTERM);
    ::sigaddset(&signals, SIGINT);
    return signals;
  }

  Platform::FileDescriptor signals_;
  Platform::StopSignal stop_;
  Thread thread_;
};

// The system's shutdown reaches a desktop program as logind's PrepareForShutdown signal on the
// system bus: answered as the end of the session (the reason 0 of a shutdown). Without a system
// bus nothing is watched.
class ShutdownWatch {
 public:
  explicit ShutdownWatch(Platform::HWND window) : window_(window) {
    sd_bus* bus = nullptr;
    if (::sd_bus_open_system(&bus) < 0) {
      QB_LOG(3) << L"No system bus: the system's shutdown is not watched.";
      return;
    }
    bus_.reset(bus);
    if (::sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "PrepareForShutdown",
                              &ShutdownWatch::OnPrepareForShutdown, this) < 0 ||
        !stop_) {
      QB_LOG(2) << L"Couldn't watch for the system's shutdown.";
      bus_.reset();
      return;
    }
    // From here on only the thread uses the bus.
    thread_.Begin([this] { Run(); });
  }
  ~ShutdownWatch() {
    stop_.Set();
    thread_.Join();
  }
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

 private:
  struct BusClose {
    void operator()(sd_bus* bus) const { ::sd_bus_flush_close_unref(bus); }
  };

  static int OnPrepareForShutdown(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int starting = 0;
    if (::sd_bus_message_read(message, "b", &starting) >= 0 && starting != 0) {
      Platform::PostMessageW(static_cast<ShutdownWatch*>(userdata)->window_,
                             Platform::WM_ENDSESSION, 1, 0);
    }
    return 0;
  }

  void Run() {
    for (;;) {
      int processed = 0;
      while ((processed = ::sd_bus_process(bus_.get(), nullptr)) > 0) {
      }
      if (processed < 0)
        return;  // the bus went away
      const int events = ::sd_bus_get_events(bus_.get());
      if (stop_.WaitFor(::sd_bus_get_fd(bus_.get()),
                        static_cast<short>(events > 0 ? events : POLLIN)) !=
          Platform::StopSignal::Wait::kReady) {
        return;
      }
    }
  }

  const Platform::HWND window_;
  std::unique_ptr<sd_bus, BusClose> bus_;
  Platform::StopSignal stop_;
  Thread thread_;
};

// Releases and closes the locks at the end of the run.
struct LockHolder {
  Platform::HANDLE handle = nullptr;
  Platform::HANDLE data_folder = nullptr;
  ~LockHolder() {
    for (Platform::HANDLE lock : {data_folder, handle}) {
      if (lock == nullptr)
        continue;
      Platform::ReleaseMutex(lock);
      Platform::CloseHandle(lock);
    }
  }
};

// Start-up failures that come before the log, or that leave it unreadable where it is, are
// told on standard error with the path and the reason.
void ReportStartFailure(const std::wstring& what, const std::filesystem::path& path,
                        std::int32_t error) {
  const std::string line = "Quillbeacon: " + ToUtf8Lenient(what) + " " + path.string() + ": " +
                           ToUtf8Lenient(GetErrorMessage(error)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The data folder is the user's alone; false (reason on standard error) when it is unusable.
bool PrepareDataFolder(const std::filesystem::path& folder) {
  if (Platform::CreatePrivateFolder(folder))
    return true;
  ReportStartFailure(L"Couldn't use the data folder", folder,
                     static_cast<std::int32_t>(Platform::GetLastError()));
  return false;
}

// Waits for a lock that makes this process the only instance. Answers the lock, or null (the
// lock closed) when another instance holds it or the wait failed, either logged; `failure`
// begins the line of a failed wait.
Platform::HANDLE WaitForInstanceLock(Platform::HANDLE lock, Platform::DWORD milliseconds,
                                     const wchar_t* failure) {
  const Platform::DWORD result = Platform::WaitForSingleObject(lock, milliseconds);
  if (result == Platform::WAIT_OBJECT_0)
    return lock;
  const auto error = static_cast<std::int32_t>(Platform::GetLastError());
  Platform::CloseHandle(lock);
  if (result == Platform::WAIT_TIMEOUT) {
    QB_LOG(3) << L"Another instance is already running. Launch client window.";
  } else if (result == Platform::WAIT_ABANDONED) {
    QB_LOG(1) << L"The lock was abandoned.";
  } else {
    QB_LOG(1) << failure << GetErrorMessage(error);
  }
  return nullptr;
}

// The single-instance mutex lives in the runtime folder, which another start (a different
// session, or none) may not share: the data folder is locked as well, so two instances never
// work on one data folder.
Platform::HANDLE AcquireDataFolderLock(const std::filesystem::path& folder,
                                       Platform::DWORD milliseconds) {
  const std::filesystem::path file = folder / "Quillbeacon.lock";
  Platform::HANDLE lock = Platform::CreateFileMutex(file);
  if (lock == nullptr) {
    const auto error = static_cast<std::int32_t>(Platform::GetLastError());
    ReportStartFailure(L"Couldn't lock the data folder with", file, error);
    QB_LOG(1) << L"Couldn't lock the data folder because: " << GetErrorMessage(error);
    return nullptr;
  }
  return WaitForInstanceLock(lock, milliseconds, L"Couldn't lock the data folder because: ");
}

int RunLoop() {
  Platform::MSG message;
  while (Platform::GetMessageW(&message))
    Platform::DispatchMessageW(&message);
  return static_cast<int>(message.wParam);
}

}  // namespace

Platform::HANDLE AcquireApplicationLock(Platform::DWORD milliseconds) {
  Platform::HANDLE lock = Platform::CreateMutexW(nullptr, false, L"Local\\QuillbeaconService");
  if (lock == nullptr) {
    QB_LOG(1) << L"Couldn't create the lock because: "
              << GetErrorMessage(static_cast<std::int32_t>(Platform::GetLastError()));
    return nullptr;
  }
  return WaitForInstanceLock(lock, milliseconds, L"Couldn't acquire the lock because: ");
}

int wWinMain() {
  SessionEndWatch::BlockSignals();  // before any thread starts, so every thread inherits it
  LockHolder lock;
  int exit_code = -1;
  try {
    const std::filesystem::path data_folder = Config::data_folder();
    if (!PrepareDataFolder(data_folder))
      Raise(WindowsError::FromLastError(L"Couldn't use the data folder."));
    const std::filesystem::path log_path = data_folder / "Quillbeacon.log";
    try {
      OpenDebugLog(FromPath(log_path));
    } catch (const std::exception& error) {
      const std::string line =
          "Quillbeacon: " + std::string(error.what()) + " " + log_path.string() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      throw;
    }
    InstallCrashPath();
    if (Platform::GetRuntimeFolder().empty()) {
      ReportStartFailure(L"Couldn't use the runtime folder", Platform::GetRuntimeFolderPath(),
                         static_cast<std::int32_t>(Platform::GetLastError()));
    }
    lock.handle = AcquireApplicationLock(1000);
    if (lock.handle != nullptr)
      lock.data_folder = AcquireDataFolderLock(data_folder, 1000);
    if (lock.data_folder == nullptr) {
      CloseDebugLog();
      return -1;
    }
    // Companion programs find the dispatcher's window from their own processes.
    if (!Platform::ShareWindowClass(Dispatch::kClassName)) {
      Raise(WindowsError::FromLastError(L"Couldn't share the Dispatch window class."));
    }
    Win32::CoInit com(Platform::COINIT_APARTMENTTHREADED | Platform::COINIT_DISABLE_OLE1DDE);
    ResourceModule resources;
    GdiplusLibrary gdiplus;
    // The desktop's notification area; without one the program runs on with no icon.
    Platform::SessionNotifyArea notification_area;
    Application application;
    Event ready(L"Local\\QuillbeaconReady", false);
    {
      SessionEndWatch session_end(application.dispatch().window());
      ShutdownWatch shutdown(application.dispatch().window());
      Event::ScopedSet set(ready);
      exit_code = RunLoop();
    }
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Exception caught: " << error;
    ShowFatalError();
    exit_code = -1;
  } catch (...) {
    ShowFatalError();
    exit_code = -1;
  }
  CloseDebugLog();
  return exit_code;
}

}  // namespace Quillbeacon
