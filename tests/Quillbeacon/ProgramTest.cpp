// The main program as a whole: started as a child process in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Helpers/DbusDaemon.h"
#include "Helpers/FolderWatch.h"
#include "Helpers/ProcessWait.h"
#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Windowing/Windowing.h"
#include "Quillbeacon/Application.h"

extern char** environ;

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kProgram = QUILLBEACON_PROGRAM;
const std::string kPixparcel = PIXPARCEL_PROGRAM;

class Child {
 public:
  explicit Child(const std::filesystem::path& stderr_file = "/dev/null",
                 const std::string& program = kProgram, std::vector<std::string> arguments = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when the child is still running after the bound.
  int Wait(std::chrono::milliseconds bound = Testing::Scaled(10s)) {
    const std::optional<int> status = Testing::ReapWithin(pid_, bound);
    if (!status)
      return -1;
    pid_ = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  void Signal(int signal) { ::kill(pid_, signal); }

 private:
  pid_t pid_ = -1;
};

// Whether the ready event is set, looked at from this process.
bool ReadySetWithin(std::chrono::milliseconds bound) {
  Platform::HANDLE ready = Platform::CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady");
  const bool set =
      Platform::WaitForSingleObject(ready, static_cast<Platform::DWORD>(bound.count())) ==
      Platform::WAIT_OBJECT_0;
  Platform::CloseHandle(ready);
  return set;
}

// Whether the ready event is seen unset within the bound, looked at every millisecond.
bool UnsetWithin(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (ReadySetWithin(0ms)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path LogFile() const {
    return environment_.home() / ".local/share/Quillbeacon/Quillbeacon.log";
  }
  Testing::TempEnvironment environment_;
};

TEST_F(ProgramTest, RunsAsOneInstanceUntilTheSessionEnds) {
  Child first;
  ASSERT_TRUE(ReadySetWithin(Testing::Scaled(10s)));
  {
    Child second;
    EXPECT_EQ(second.Wait(), 255);  // -1
  }
  EXPECT_THAT(Testing::ReadFile(LogFile()),
              HasSubstr("| 3: Another instance is already running. Launch client window.\r\n"));
  EXPECT_TRUE(ReadySetWithin(0ms));  // the first one goes on undisturbed
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_FALSE(ReadySetWithin(0ms));
  // The end of the session, as a user's logging off.
  EXPECT_THAT(Testing::ReadFile(LogFile()),
              HasSubstr("| 1: Exiting - End Session. Reason: 2147483648\r\n"));
}

// With nobody signed in, the sign-in window's browser is started at once, but only once the
// program is ready: the start does not wait for a fork and an exec.
TEST_F(ProgramTest, TheSignInWindowsBrowserStartsOnlyOnceTheProgramIsReady) {
  const std::filesystem::path record = environment_.home() / "witness ready 準備";
  environment_.Set("QUILLBEACON_CHROMIUM", READY_WITNESS);
  environment_.Set("READY_WITNESS_RECORD", record.string());
  // In place before the program starts, so that the browser's look finds the program's event.
  Platform::HANDLE ready = Platform::CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady");
  ASSERT_NE(ready, nullptr);
  Child program;
  ASSERT_TRUE(ReadySetWithin(Testing::Scaled(10s)));
  ASSERT_TRUE(Testing::AppearsWithin(record, Testing::Scaled(10s)));
  EXPECT_EQ(Testing::ReadFile(record), "set");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  Platform::CloseHandle(ready);
}

// The system's shutdown, announced by logind on the system bus, ends the program as the end of
// the session.
TEST_F(ProgramTest, TheSystemsShutdownEndsIt) {
  Testing::DbusDaemon system_bus;
  environment_.Set("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address());
  sd_bus* logind = nullptr;
  ASSERT_GE(sd_bus_new(&logind), 0);
  std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> owner(logind, sd_bus_flush_close_unref);
  ASSERT_GE(sd_bus_set_address(logind, system_bus.address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(logind, 1), 0);
  ASSERT_GE(sd_bus_start(logind), 0);
  ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);

  Child program;
  ASSERT_TRUE(ReadySetWithin(Testing::Scaled(10s)));  // watching by then
  // A sleep that is over is no reason to end.
  ASSERT_GE(sd_bus_emit_signal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForShutdown", "b", 0),
            0);
  ASSERT_GE(sd_bus_emit_signal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForShutdown", "b", 1),
            0);
  ASSERT_GE(sd_bus_flush(logind), 0);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_THAT(Testing::ReadFile(LogFile()), HasSubstr("| 1: Exiting - End Session. Reason: 0\r\n"));
}

TEST_F(ProgramTest, TheExitMessageFromAnotherProcessEndsItInOrder) {
  Child program;
  ASSERT_TRUE(ReadySetWithin(Testing::Scaled(10s)));
  const Platform::HWND window = Platform::FindWindowW(L"quillbeacon_service", nullptr);
  ASSERT_NE(window, nullptr);
  Platform::SendMessageW(window, Platform::RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"), 0, 0);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_FALSE(ReadySetWithin(0ms));
  EXPECT_THAT(Testing::ReadFile(LogFile()), HasSubstr("**** LOG CLOSED: "));
}

TEST_F(ProgramTest, TheSendPhotosHelperStartsTheProgramWhenItIsNotRunning) {
  // The program is found through the registry, beside the add-in's file in the install folder.
  RegistryKey key;
  key.CreateKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon", Platform::KEY_ALL_ACCESS);
  key.SetStringValue(L"ButtonPluginPath", FromPath(std::filesystem::path(kProgram).parent_path() /
                                                   "Outlook-Quillbeacon.so"));
  Testing::TempFolder photos;
  Testing::WriteFile(photos / "photo.jpg", "jpeg");
  {
    // The test's environment names no browser, so the program runs without its pages: it
    // cannot show the photos, and the helper hears so.
    Child helper("/dev/null", kPixparcel, {(photos / "photo.jpg").string()});
    EXPECT_EQ(helper.Wait(), 1);
  }
  // It started the program, which is running and ready; it goes when told to.
  EXPECT_TRUE(ReadySetWithin(0ms));
  EXPECT_THAT(Testing::ReadFile(LogFile()), HasSubstr("**** LOG OPENED: "));
  const Platform::HWND window = Platform::FindWindowW(L"quillbeacon_service", nullptr);
  ASSERT_NE(window, nullptr);
  Platform::SendMessageW(window, Platform::RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"), 0, 0);
  // Not our child: its end shows as the data folder's lock coming free, after the ready event.
  Platform::HANDLE lock =
      Platform::CreateFileMutex(environment_.home() / ".local/share/Quillbeacon/Quillbeacon.lock");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(Platform::WaitForSingleObject(
                lock, static_cast<Platform::DWORD>(Testing::Scaled(10s).count())),
            Platform::WAIT_OBJECT_0);
  EXPECT_FALSE(ReadySetWithin(0ms));
  Platform::ReleaseMutex(lock);
  Platform::CloseHandle(lock);
}

TEST_F(ProgramTest, AReadyEventOfAKilledProgramDoesNotStaySet) {
  Child program;
  ASSERT_TRUE(ReadySetWithin(Testing::Scaled(10s)));
  program.Signal(SIGKILL);
  EXPECT_EQ(program.Wait(), 128 + SIGKILL);
  // The sign-in window's browser is forked as the program gets ready, and a child that was
  // between its fork and its exec when the program was killed holds the event a moment longer,
  // until it ends.
  EXPECT_TRUE(UnsetWithin(Testing::Scaled(10s)));
  Child next;  // and the lock is free again
  EXPECT_TRUE(ReadySetWithin(Testing::Scaled(10s)));
}

TEST_F(ProgramTest, AnUnwritableDataFolderEndsWithTheFatalMessage) {
  std::filesystem::create_directories(environment_.home() / ".local/share");
  Testing::WriteFile(environment_.home() / ".local/share/Quillbeacon", "a file, not a folder");
  Testing::TempFolder out;
  {
    Child program(out / "stderr");
    EXPECT_EQ(program.Wait(), 255);
  }
  EXPECT_THAT(Testing::ReadFile(out / "stderr"),
              HasSubstr("Quillbeacon has encountered a unrecoverable error and needs to close."));
  EXPECT_FALSE(ReadySetWithin(0ms));
}

// Another runtime folder (another session, or none at all) must not let a second instance
// work on the same data folder.
TEST_F(ProgramTest, OneInstancePerDataFolderWhateverItsRuntimeFolder) {
  Child first;
  ASSERT_TRUE(ReadySetWithin(Testing::Scaled(10s)));
  Testing::TempFolder other_runtime;
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  environment_.Set("XDG_RUNTIME_DIR", other_runtime.path().string());
  {
    Child second;
    EXPECT_EQ(second.Wait(), 255);
  }
  environment_.Set("XDG_RUNTIME_DIR", runtime);
  EXPECT_THAT(Testing::ReadFile(LogFile()),
              HasSubstr("| 3: Another instance is already running. Launch client window.\r\n"));
  EXPECT_TRUE(ReadySetWithin(0ms));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(ProgramTest, TheDataFolderAndTheLogArePrivate) {
  const auto folder = environment_.home() / ".local/share/Quillbeacon";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  Child program;
  ASSERT_TRUE(ReadySetWithin(Testing::Scaled(10s)));
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(LogFile()).permissions(), std::filesystem::perms(0600));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

// A link or a fifo where the log goes is refused at once: nothing is written through the link,
// and the start never waits on the fifo (where the end of the session could not reach it).
TEST_F(ProgramTest, ALinkOrAFifoInTheLogsPlaceIsRefusedAtOnce) {
  const auto folder = environment_.home() / ".local/share/Quillbeacon";
  std::filesystem::create_directories(folder);
  Testing::TempFolder elsewhere;
  const auto other = elsewhere / "Zdjęcia 写真.txt";
  Testing::WriteFile(other, "the user's own file\n");
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    if (fifo)
      ASSERT_EQ(::mkfifo(LogFile().c_str(), 0600), 0);
    else
      std::filesystem::create_symlink(other, LogFile());
    Testing::TempFolder out;
    Child program(out / "stderr");
    int status = program.Wait(Testing::Scaled(30s));
    if (status == -1) {
      ADD_FAILURE() << "still starting";
      program.Signal(SIGTERM);
      status = program.Wait();
    }
    EXPECT_EQ(status, 255);
    EXPECT_THAT(Testing::ReadFile(out / "stderr"),
                HasSubstr("Quillbeacon: Couldn't open debug log. " + LogFile().string()));
    EXPECT_FALSE(ReadySetWithin(0ms));
    std::filesystem::remove(LogFile());
  }
  EXPECT_EQ(Testing::ReadFile(other), "the user's own file\n");
}

// A file where a folder must be: the program says which folder and why on standard error, as
// the log may not exist yet, and ends with the fatal message or the failed lock.
TEST_F(ProgramTest, AnUnusableFolderSaysWhichAndWhyOnStandardError) {
  struct Case {
    const char* name;
    std::filesystem::path blocked;
    const char* said;
    bool fatal;
  };
  Testing::TempFolder runtime;
  const Case cases[] = {
      {"data", environment_.home() / ".local/share/Quillbeacon", "Couldn't use the data folder ",
       true},
      {"runtime", runtime / "Quillbeacon", "Couldn't use the runtime folder ", false},
  };
  std::filesystem::create_directories(environment_.home() / ".local/share");
  environment_.Set("XDG_RUNTIME_DIR", runtime.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::WriteFile(c.blocked, "a file, not a folder");
    Testing::TempFolder out;
    {
      Child program(out / "stderr");
      EXPECT_EQ(program.Wait(), 255);
    }
    const std::string said = Testing::ReadFile(out / "stderr");
    EXPECT_THAT(said, HasSubstr(std::string("Quillbeacon: ") + c.said + c.blocked.string() + ": "));
    EXPECT_THAT(said, HasSubstr(ToUtf8(GetErrorMessage(3))));  // ERROR_PATH_NOT_FOUND
    if (c.fatal) {
      EXPECT_THAT(said, HasSubstr("Quillbeacon has encountered a unrecoverable error and needs to "
                                  "close."));
    }
    std::filesystem::remove(c.blocked);
  }
}

TEST_F(ProgramTest, AMissingResourceModuleEndsWithTheFatalMessage) {
  Testing::TempFolder install;
  std::filesystem::copy_file(kProgram, install / "Quillbeacon");  // no resources folder beside it
  {
    Child program(install / "stderr", (install / "Quillbeacon").string());
    EXPECT_EQ(program.Wait(), 255);
  }
  EXPECT_THAT(Testing::ReadFile(install / "stderr"),
              HasSubstr("Quillbeacon has encountered a unrecoverable error and needs to close."));
  EXPECT_THAT(Testing::ReadFile(LogFile()), HasSubstr("'LoadLibrary' (126:"));
  EXPECT_FALSE(ReadySetWithin(0ms));
}

TEST(ApplicationTest, IsReachableWhileItLives) {
  // The application reads its settings from the user's home: a home of its own.
  Testing::TempEnvironment environment;
  EXPECT_EQ(Application::Get(), nullptr);
  {
    Application application;
    EXPECT_EQ(Application::Get(), &application);
    EXPECT_EQ(application.GetUserSession(), nullptr);
  }
  EXPECT_EQ(Application::Get(), nullptr);
  EXPECT_EQ(Application::GetClientUrl(L"/status.htm"), L"http://client/status.htm");
}

}  // namespace
}  // namespace Quillbeacon
