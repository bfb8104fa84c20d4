// PluginInstall (PluginInstall.cpp) with the installer program: installing, restarting and
// removing plug-ins, the new-version marks and the two timers. What is offered and found is in
// PluginInstallTest.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/MsiPackage.h"
#include "Helpers/ProcessWait.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibThread/Event.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Installer/Installer.h"
#include "Platform/Posix/Spawn.h"
#include "Platform/RestartManager/RestartManager.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/PluginInstall.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::MsiPackage;
using Testing::ReadFile;
using Testing::WriteFile;

constexpr const char* kUpgrade = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kCode = "{AAAAAAAA-0000-0000-0000-000000000001}";

// A process running under a chosen executable name, ended with the object.
class Host {
 public:
  Host(const fs::path& folder, const std::string& name,
       const std::vector<std::string>& arguments = {"600"}) {
    fs::copy_file("/bin/sleep", folder / name, fs::copy_options::overwrite_existing);
    Platform::SpawnOptions options;
    options.program = (folder / name).string();
    options.arguments = arguments;
    pid_ = Platform::Spawn(options);
  }
  ~Host() {
    kill(pid_, SIGKILL);
    int status = 0;
    Platform::WaitForChild(pid_, status);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PluginInstallationTest : public testing::Test {
 protected:
  fs::path Packages() {
    const fs::path folder = PluginPackagesFolder(environment_.configuration());
    fs::create_directories(folder);
    return folder;
  }

  // A package of the plug-in `name` whose host is always present and which installs one file.
  fs::path Plugin(const std::string& name, const std::string& version,
                  const std::string& elevated = "no", const std::string& process = "") {
    const fs::path path = Packages() / (name + ".msi");
    MsiPackage package;
    if (!process.empty())
      package.Property("PLUGIN_PROCESS", process);
    package.Property("PLUGIN_NAME", name)
        .Property("PLUGIN_ELEVATED", elevated)
        .Property("ProductName", "Quillbeacon " + name)
        .Property("ProductVersion", version)
        .Property("ProductCode", kCode)
        .Property("UpgradeCode", kUpgrade)
        .HostAlwaysPresent()
        .InstallsFiles("Quillbeacon " + name, {{"plugin.so", version}})
        .Build(path);
    return path;
  }

  // The installer of the program folder: the real one, or a script that records its arguments
  // and answers the exit status in "exit" (0 when missing).
  void RealInstaller() {
    fs::create_symlink(fs::path(Platform::GetProcessImagePath()).parent_path() / "msiexec",
                       program_ / "msiexec");
  }
  void RecordingInstaller() {
    WriteFile(program_ / "msiexec",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (program_ / "arguments").string() +
                  "'\nexit $(cat '" + (program_ / "exit").string() + "' 2>/dev/null || echo 0)\n");
    fs::permissions(program_ / "msiexec", fs::perms::owner_all);
  }
  // A script that never ends by itself: it records its arguments, then becomes a sleep.
  void HangingInstaller() {
    WriteFile(program_ / "msiexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" +
                                        (program_ / "arguments").string() +
                                        "'\nexec sleep 100000\n");
    fs::permissions(program_ / "msiexec", fs::perms::owner_all);
  }
  std::string Arguments() {
    const std::string text =
        fs::exists(program_ / "arguments") ? ReadFile(program_ / "arguments") : "";
    fs::remove(program_ / "arguments");
    return text;
  }

  static std::wstring State(const json::Object& result) {
    return result.Has(L"install_state") ? result[L"install_state"].AsString() : L"(none)";
  }

  Testing::TempEnvironment home_;
  Testing::TempFolder program_;
  const Environment environment_{std::make_shared<Configuration>(program_.path())};
};

TEST_F(PluginInstallationTest, TheInterfaceLevelFollowsWhatIsInstalledAndWhoAsks) {
  RecordingInstaller();
  struct Case {
    bool installed;
    std::string elevated;
    bool silent;
    const char* level;
  };
  const Case cases[] = {
      {false, "no", false, "/qn"}, {true, "no", false, "/qr"},  {true, "no", true, "/qn"},
      {false, "yes", true, "/qr"}, {false, "Yes", true, "/qn"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.elevated + (test.installed ? " installed" : "") +
                 (test.silent ? " silent" : ""));
    Platform::RemoveInstalledProduct(FromUtf8Lenient(kCode));
    if (test.installed)
      Platform::RegisterInstalledProduct(FromUtf8Lenient(kCode), FromUtf8Lenient(kUpgrade),
                                         {{L"VersionString", L"1.0.0"}});
    const fs::path package = Plugin(
        "Zdj\xc4\x99"
        "cia \"x\"",
        "1.2.0", test.elevated);
    PluginInstall plugins(environment_);
    plugins.GetPlugins(true);
    json::Object result;
    plugins.Install(L"Zdj\u0119cia \"x\"", result, test.silent);
    EXPECT_EQ(State(result), L"success");
    EXPECT_EQ(Arguments(), "/i\n" + package.string() + "\n" + test.level + "\n");
  }
}

TEST_F(PluginInstallationTest, InstallerExitCodesGiveTheState) {
  RecordingInstaller();
  Plugin("viewer", "1.2.0");
  PluginInstall plugins(environment_);
  plugins.GetPlugins(true);
  struct Case {
    const char* exit;
    const wchar_t* state;
  };
  // msiexec's 1602 and 1603 by their low bytes.
  for (const Case& test : {Case{"66", L"cancel"}, Case{"67", L"error"}, Case{"1", L"error"}}) {
    WriteFile(program_ / "exit", test.exit);
    json::Object result;
    plugins.Install(L"viewer", result, false);
    EXPECT_EQ(State(result), test.state) << test.exit;
    result = json::Object();
    plugins.Uninstall(L"viewer", result);
    // No installed code: the installer is never asked to remove anything.
    EXPECT_EQ(State(result), L"error");
  }
  fs::remove(program_ / "msiexec");
  json::Object result;
  plugins.Install(L"viewer", result, false);
  EXPECT_EQ(State(result), L"error");

  json::Object untouched;
  untouched[L"install_state"] = L"kept";
  plugins.Install(L"Viewer", untouched, false);
  plugins.Uninstall(L"other", untouched);
  EXPECT_EQ(State(untouched), L"kept");
  plugins.RestartHost(L"other", untouched);
  EXPECT_EQ(State(untouched), L"restart");
}

TEST_F(PluginInstallationTest, InstallAndRemoveThroughTheInstaller) {
  RealInstaller();
  Plugin("viewer", "1.2.0");
  PluginInstall plugins(environment_);
  plugins.GetPlugins(true);

  json::Object result;
  plugins.Install(L"viewer", result, false);
  EXPECT_EQ(json::ToString(result),
            L"{\"install_state\":\"success\",\"installed_code\":\"{AAAAAAAA-0000-0000-0000-"
            L"000000000001}\",\"installed\":16908288}");
  EXPECT_EQ(plugins.GetPlugins(false)[0][L"installed"].AsNumber(), 16908288);
  EXPECT_EQ(ReadFile(home_.home() / ".local/share/Quillbeacon viewer/plugin.so"), "1.2.0");
  EXPECT_FALSE(plugins.HasNewVersions(0, true));

  result = json::Object();
  plugins.Uninstall(L"viewer", result);
  EXPECT_EQ(json::ToString(result), L"{\"install_state\":\"success\",\"installed\":0}");
  const json::Array list = plugins.GetPlugins(false);
  EXPECT_EQ(list[0][L"installed"].AsNumber(), 0);
  EXPECT_EQ(list[0][L"installed_code"].AsString(), FromUtf8Lenient(kCode));
  EXPECT_FALSE(fs::exists(home_.home() / ".local/share/Quillbeacon viewer"));
  EXPECT_TRUE(plugins.HasNewVersions(0, false));
}

TEST_F(PluginInstallationTest, ARunningHostAsksForARestart) {
  RecordingInstaller();
  Testing::TempFolder hosts;
  Host parent(hosts.path(), "Viewer.EXE");
  Host other(hosts.path(), "viewer.exe.old");
  std::set<Platform::DWORD> found;
  ASSERT_TRUE(Testing::Eventually([&] {
    found.clear();
    FindProcessesByName(L"viewer.exe", found);
    return found.count(static_cast<Platform::DWORD>(parent.pid())) == 1;
  }));
  EXPECT_EQ(found.count(static_cast<Platform::DWORD>(other.pid())), 0u);

  Plugin("viewer", "1.2.0", "no", "viewer.exe");
  PluginInstall plugins(environment_);
  plugins.GetPlugins(true);
  Platform::RestartManagerSystem system;
  system.SetModule(false);
  json::Object result;
  plugins.Install(L"viewer", result, false);
  EXPECT_EQ(State(result), L"restart");
  result = json::Object();
  plugins.RestartHost(L"viewer", result);
  EXPECT_EQ(State(result), L"restart");

  // An update of an installed plug-in never looks for its host.
  Platform::RegisterInstalledProduct(FromUtf8Lenient(kCode), FromUtf8Lenient(kUpgrade),
                                     {{L"VersionString", L"1.0.0"}});
  plugins.GetPlugins(true);
  result = json::Object();
  plugins.Install(L"viewer", result, false);
  EXPECT_EQ(State(result), L"success");
}

TEST_F(PluginInstallationTest, ParentAndChildOfOneHostGiveOnlyTheParent) {
  Testing::TempFolder hosts;
  fs::copy_file("/bin/sh", hosts / "host.exe");
  // Both read the pipe, so closing it ends them.
  int lifeline[2];
  ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
  const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Platform::SpawnOptions options;
  options.program = (hosts / "host.exe").string();
  options.arguments = {"-c", "'" + options.program + "' -c 'read x' <&0 & read x; wait"};
  options.stdin_fd = lifeline[0];
  options.stdout_fd = nothing;
  options.stderr_fd = nothing;
  const pid_t parent = Platform::Spawn(options);
  close(lifeline[0]);
  close(nothing);
  const std::string children =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  EXPECT_TRUE(Testing::Eventually([&] { return !ReadFile(children).empty(); }));
  std::set<Platform::DWORD> found;
  FindProcessesByName(L"HOST.exe", found);
  EXPECT_EQ(found, std::set<Platform::DWORD>{static_cast<Platform::DWORD>(parent)});
  close(lifeline[1]);
  int status = 0;
  Platform::WaitForChild(parent, status);
}

TEST_F(PluginInstallationTest, NewVersionsAgainstTheMarks) {
  Plugin("viewer", "1.2.0");
  PluginInstall plugins(environment_);
  const std::wstring key = L"Software\\Quillbeacon\\Plugins\\viewer";
  auto mark = [&](const wchar_t* name) -> std::int64_t {
    try {
      RegistryKey read;
      read.OpenKey(Platform::HKEY_CURRENT_USER, key, Platform::KEY_READ);
      return read.GetDwordValue(name);
    } catch (const std::exception&) {
      return -1;
    }
  };
  // Kind 0 never touches the registry, marking or not.
  EXPECT_TRUE(plugins.HasNewVersions(0, true));
  EXPECT_FALSE(RegistryKey::KeyExists(Platform::HKEY_CURRENT_USER, key));

  RegistryKey stored;
  stored.CreateKey(Platform::HKEY_CURRENT_USER, key, Platform::KEY_ALL_ACCESS);
  stored.SetDwordValue(L"toast", 16908288);  // 1.2.0
  EXPECT_FALSE(plugins.HasNewVersions(1, true));
  EXPECT_TRUE(plugins.HasNewVersions(2, false));
  EXPECT_EQ(mark(L"client"), -1);

  Plugin("viewer", "1.3.0");
  EXPECT_TRUE(plugins.HasNewVersions(1, true));
  EXPECT_EQ(mark(L"toast"), 16973824);
  EXPECT_EQ(mark(L"client"), -1);
  EXPECT_FALSE(plugins.HasNewVersions(1, false));
  plugins.MarkVersionsSeen(false);
  EXPECT_EQ(mark(L"client"), 16973824);
  EXPECT_FALSE(plugins.HasNewVersions(2, false));

  // An unreadable mark counts as 0.
  stored.SetStringValue(L"client", L"text");
  EXPECT_TRUE(plugins.HasNewVersions(2, false));
}

// The id of each child process the thread has started and not yet reaped.
std::string ChildrenOf(pid_t thread) {
  return ReadFile("/proc/self/task/" + std::to_string(thread) + "/children");
}

// Where the thread sleeps, as the kernel names it ("futex_wait_queue", "do_wait"); "0" where
// the kernel does not say.
std::string WaitChannel(pid_t thread) {
  return ReadFile("/proc/self/task/" + std::to_string(thread) + "/wchan");
}

// Whether the kernel names where a thread waits for a lock: a thread of its own waits for one.
bool LockWaitsAreNamed() {
  std::mutex held;
  held.lock();
  std::promise<pid_t> id;
  std::thread waiter([&] {
    id.set_value(Testing::ThisThreadId());
    const std::lock_guard wait(held);
  });
  const pid_t waiting = id.get_future().get();
  const bool named = Testing::Blocked(waiting) &&
                     Testing::Eventually([&] { return WaitChannel(waiting).starts_with("futex"); });
  held.unlock();
  waiter.join();
  return named;
}

// An installer that does not end, here one that waits for ever or the real one reading a fifo
// where the package was, never keeps the plug-in window from marking the versions, and is
// killed and reaped at the time limit.
TEST_F(PluginInstallationTest, AnInstallerThatHangsIsStoppedAtTheTimeLimit) {
  struct Case {
    const char* name;
    bool real;
  };
  for (const Case& test : {Case{"hanging installer", false}, Case{"package now a fifo", true}}) {
    SCOPED_TRACE(test.name);
    fs::remove(program_ / "msiexec");
    if (test.real)
      RealInstaller();
    else
      HangingInstaller();
    const fs::path package = Plugin("vi\xc3\xa9wer \xe5\x86\x99", "1.2.0");
    Testing::ManualClock clock;
    Testing::LogCapture log;
    PluginInstall plugins(environment_);
    plugins.GetPlugins(true);
    if (test.real) {
      fs::remove(package);
      ASSERT_EQ(mkfifo(package.c_str(), 0600), 0);
    }

    std::promise<pid_t> thread_id;
    std::promise<json::Object> installed;
    std::thread installer([&] {
      thread_id.set_value(Testing::ThisThreadId());
      json::Object result;
      plugins.Install(L"vi\u00e9wer \u5199", result, false);
      installed.set_value(result);
    });
    std::future<json::Object> done = installed.get_future();
    const pid_t thread = thread_id.get_future().get();
    ASSERT_TRUE(Testing::Eventually([&] { return !ChildrenOf(thread).empty(); }));
    const pid_t child = std::stoi(ChildrenOf(thread));

    // The list stays free while the installer runs.
    auto marked = std::async(std::launch::async, [&] { plugins.MarkVersionsSeen(false); });
    EXPECT_TRUE(Testing::ReadyWithin(marked));
    auto listed = std::async(std::launch::async, [&] { return plugins.GetPlugins(true).Size(); });
    EXPECT_TRUE(Testing::ReadyWithin(listed));

    clock.Advance(PluginInstall::kInstallerTimeLimit - 1s);
    EXPECT_TRUE(Testing::StillPending(done));
    EXPECT_TRUE(Testing::Eventually([&] {
      clock.Advance(1s);
      return done.wait_for(10ms) == std::future_status::ready;
    }));
    Testing::Join(installer);
    EXPECT_EQ(State(done.get()), L"error");
    EXPECT_TRUE(log.Contains("The installer did not end within 600 seconds; stopped it."));
    // Killed and reaped: nothing of it is left.
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ChildrenOf(thread), "");
    marked.wait();
    listed.wait();
    fs::remove(package);
  }
}

// Two installs asked for at once, from two routes, run the installer one after the other: the
// second starts only once the first has ended.
TEST_F(PluginInstallationTest, OneInstallerRunsAtATime) {
  HangingInstaller();
  const fs::path first_package = Plugin("viewer", "1.2.0");
  const fs::path second_package = Plugin(
      "Zdj\xc4\x99"
      "cia \xe5\x86\x99",
      "1.2.0");
  Testing::ManualClock clock;
  PluginInstall plugins(environment_);
  plugins.GetPlugins(true);

  struct Install {
    std::promise<pid_t> thread_id;
    std::promise<json::Object> installed;
    std::future<json::Object> done = installed.get_future();
    std::thread thread;
  };
  const auto start = [&](Install& install, const std::wstring& name) {
    install.thread = std::thread([&install, &plugins, name] {
      install.thread_id.set_value(Testing::ThisThreadId());
      json::Object result;
      plugins.Install(name, result, false);
      install.installed.set_value(result);
    });
    return install.thread_id.get_future().get();
  };
  // What the installers were started with so far, in order.
  const auto asked = [&](const std::string& expected) {
    return Testing::Eventually([&] {
      return fs::exists(program_ / "arguments") && ReadFile(program_ / "arguments") == expected;
    });
  };
  const std::string first_arguments = "/i\n" + first_package.string() + "\n/qn\n";
  const std::string second_arguments = "/i\n" + second_package.string() + "\n/qn\n";
  Install first;
  Install second;
  start(first, L"viewer");
  ASSERT_TRUE(asked(first_arguments));
  const pid_t second_thread = start(second, L"Zdj\u0119cia \u5199");
  ASSERT_TRUE(Testing::Blocked(second_thread));
  // It waits for the lock of the first install, not for an installer of its own (which the
  // checks below see only once it has started).
  if (LockWaitsAreNamed()) {
    EXPECT_TRUE(Testing::Eventually([&] {
      return WaitChannel(second_thread).starts_with("futex");
    })) << WaitChannel(second_thread);
  }
  EXPECT_TRUE(Testing::StillPending(second.done));
  EXPECT_EQ(ChildrenOf(second_thread), "");
  EXPECT_EQ(ReadFile(program_ / "arguments"), first_arguments);

  // The first installer is stopped at its time limit; only then does the second start.
  const auto ends = [&](std::future<json::Object>& done) {
    return Testing::Eventually([&] {
      clock.Advance(1s);
      return done.wait_for(10ms) == std::future_status::ready;
    });
  };
  clock.Advance(PluginInstall::kInstallerTimeLimit - 1s);
  EXPECT_TRUE(ends(first.done));
  EXPECT_TRUE(asked(first_arguments + second_arguments));
  EXPECT_TRUE(ends(second.done));
  Testing::Join(first.thread);
  Testing::Join(second.thread);
}

// A host that the Restart Manager can restart is shut down and started again.
TEST_F(PluginInstallationTest, ARestartableHostIsShutDownAndStartedAgain) {
  RecordingInstaller();
  Testing::TempFolder hosts;
  // A name of this test's own, so that no other test's host is taken for it.
  const std::string name = "restart-" + std::to_string(::getpid()) + ".exe";
  fs::copy_file("/bin/sleep", hosts / name);
  Platform::SpawnOptions options;
  options.program = (hosts / name).string();
  options.arguments = {"100000"};
  const pid_t host = Platform::Spawn(options);
  ASSERT_GT(host, 0);
  std::set<Platform::DWORD> found;
  ASSERT_TRUE(Testing::Eventually([&] {
    found.clear();
    FindProcessesByName(FromUtf8(name), found);
    return found.count(static_cast<Platform::DWORD>(host)) == 1;
  }));

  Plugin("viewer", "1.2.0", "no", name);
  PluginInstall plugins(environment_);
  plugins.GetPlugins(true);
  Platform::RestartManagerSystem system;
  json::Object result;
  plugins.Install(L"viewer", result, false);
  EXPECT_EQ(State(result), L"restartable");

  result = json::Object();
  plugins.RestartHost(L"viewer", result);
  EXPECT_EQ(State(result), L"success");
  // The host was ended and another of its program runs in its place.
  const std::optional<int> ended = Testing::ReapWithin(host, Testing::kWaitLimit);
  if (!ended) {
    ::kill(host, SIGKILL);
    Testing::ReapWithin(host, Testing::kWaitLimit);
  }
  EXPECT_TRUE(ended);
  std::set<Platform::DWORD> restarted;
  EXPECT_TRUE(Testing::Eventually([&] {
    restarted.clear();
    FindProcessesByName(FromUtf8(name), restarted);
    return !restarted.empty();
  }));
  for (Platform::DWORD process : restarted) {
    EXPECT_NE(process, static_cast<Platform::DWORD>(host));
    ::kill(static_cast<pid_t>(process), SIGKILL);
    Testing::EndsWithin(static_cast<pid_t>(process), Testing::kWaitLimit);
  }
}

// A plug-in whose name holds backslashes or ".." is marked like any other, and its marks stay
// under the plug-ins' key.
TEST_F(PluginInstallationTest, NamesWithBackslashesAreMarkedUnderThePluginsKey) {
  for (const char* name : {"a\\b", "..\\..\\..\\Escaped", "tail\\"}) {
    SCOPED_TRACE(name);
    const fs::path package = Plugin(name, "1.2.0");
    PluginInstall plugins(environment_);
    EXPECT_TRUE(plugins.HasNewVersions(2, false));
    EXPECT_TRUE(plugins.HasNewVersions(2, true));  // as "/plugins/skip" does
    EXPECT_FALSE(plugins.HasNewVersions(2, false));
    EXPECT_FALSE(plugins.HasNewVersions(1, false));
    RegistryKey key;
    key.OpenKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon\\Plugins\\" + FromUtf8(name),
                Platform::KEY_READ);
    EXPECT_EQ(key.GetDwordValue(L"client"), 16908288u);
    fs::remove(package);
  }
  EXPECT_FALSE(RegistryKey::KeyExists(Platform::HKEY_CURRENT_USER, L"Software\\Escaped"));
  EXPECT_FALSE(RegistryKey::KeyExists(Platform::HKEY_CURRENT_USER, L"Escaped"));
}

class PluginTimersTest : public PluginInstallationTest {
 protected:
  Testing::ManualClock clock_;
  Testing::LogCapture log_;
  Dispatch dispatch_;
};

TEST_F(PluginTimersTest, TheToastComesThirtySecondsAfterAndOnlyForNewVersions) {
  Plugin("viewer", "1.2.0");
  // The balloon comes on the worker, just after its log line.
  std::atomic<int> balloons = 0;
  {
    PluginInstall plugins(environment_);
    plugins.Connect(dispatch_, [&] { ++balloons; });
    plugins.ShowToast();
    EXPECT_TRUE(log_.Contains("Scheduling show toast in 30 seconds."));
    clock_.Advance(29999ms);
    Testing::PumpMessages();
    EXPECT_FALSE(log_.Contains("dispatching show toast to the thread-pool."));
    clock_.Advance(1ms);
    ASSERT_TRUE(Testing::PumpUntil([&] { return log_.Contains("toasting"); }));
    ASSERT_TRUE(Testing::PumpUntil([&] { return balloons.load() == 1; }));

    plugins.ShowToast();
    clock_.Advance(30000ms);
    ASSERT_TRUE(Testing::PumpUntil([&] { return log_.Contains("nothing to toast."); }));
    EXPECT_EQ(balloons.load(), 1);
  }
}

TEST_F(PluginTimersTest, SilentInstallTakesOnlyTheKnownHostsThatAreBehind) {
  RecordingInstaller();
  Plugin("firefox", "1.2.0");
  const fs::path path = Packages() / "Firefox.msi";
  MsiPackage()
      .Property("PLUGIN_NAME", "Firefox")
      .Property("ProductVersion", "1.2.0")
      .Property("UpgradeCode", "{22222222-2222-3333-4444-555555555555}")
      .HostAlwaysPresent()
      .Build(path);
  Plugin("viewer", "1.2.0");
  std::atomic<int> balloons = 0;
  {
    PluginInstall plugins(environment_);
    plugins.Connect(dispatch_, [&] { ++balloons; });
    // Both timers: the toast check finds the silent install pending and waits behind it.
    plugins.SilentInstall();
    plugins.ShowToast();
    EXPECT_TRUE(log_.Contains("Scheduling silent plugin install in 5 seconds."));
    clock_.Advance(30000ms);
    ASSERT_TRUE(Testing::PumpUntil([&] { return log_.Contains("toasting"); }));
    EXPECT_TRUE(log_.Contains("silenty installing plugins."));
  }
  // Only "firefox": "Firefox" is not a known host and "viewer" is none.
  EXPECT_EQ(Arguments(), "/i\n" + (Packages() / "firefox.msi").string() + "\n/qn\n");
  EXPECT_EQ(balloons.load(), 1);
}

TEST_F(PluginTimersTest, NothingRunsOnceTheObjectIsGone) {
  RecordingInstaller();
  Plugin("firefox", "1.2.0");
  std::atomic<int> balloons = 0;
  // Holds the worker, so that the checks and installs the timers hand it stay queued.
  Event gate;
  dispatch_.Schedule(100, [&] { gate.Sync(); });
  auto plugins = std::make_unique<PluginInstall>(environment_);
  plugins->Connect(dispatch_, [&] { ++balloons; });

  // A toast check and a silent install queued on the worker.
  plugins->SilentInstall();
  plugins->ShowToast();
  clock_.Advance(30000ms);
  EXPECT_TRUE(Testing::PumpUntil([&] {
    return log_.Contains("dispatching show toast to the thread-pool.") &&
           log_.Contains("dispatching silent plugin install to the thread-pool.");
  }));
  // Timers armed, the first toast timer no longer the one the object keeps.
  plugins->ShowToast();
  plugins->ShowToast();
  plugins->SilentInstall();
  // Both asked from another thread: posted to this one.
  std::thread other([&] {
    plugins->ShowToast();
    plugins->SilentInstall();
  });
  Testing::Join(other);

  const std::size_t logged = log_.Messages().size();
  {
    Testing::Watchdog watchdog("the plug-ins to be destroyed");
    plugins.reset();
  }
  gate.Set();
  // Behind everything the object left: a post, a timer due last and a task of lower priority.
  bool posted = false;
  bool fired = false;
  std::atomic<bool> scheduled = false;
  dispatch_.Post([&] { posted = true; });
  dispatch_.SetOneShotTimer(30000, [&](Platform::UINT_PTR) { fired = true; });
  dispatch_.Schedule(0, [&] { scheduled = true; });
  clock_.Advance(30000ms);
  ASSERT_TRUE(Testing::PumpUntil([&] { return posted && fired && scheduled; }));

  const std::vector<std::string> messages = log_.Messages();
  EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(logged),
                                     messages.end()),
            std::vector<std::string>());
  EXPECT_EQ(balloons.load(), 0);
  EXPECT_EQ(Arguments(), "");
}

// A toast check that reaches the worker before a silent install dispatched later does not
// wait there for it (the install could never run): it goes behind it and comes after it.
TEST_F(PluginTimersTest, AToastCheckQueuedBeforeTheSilentInstallGoesBehindIt) {
  RecordingInstaller();
  Plugin("firefox", "1.2.0");
  std::atomic<int> balloons = 0;
  Event gate;
  dispatch_.Schedule(100, [&] { gate.Sync(); });
  {
    PluginInstall plugins(environment_);
    plugins.Connect(dispatch_, [&] { ++balloons; });
    plugins.ShowToast();
    clock_.Advance(30000ms);
    ASSERT_TRUE(Testing::PumpUntil(
        [&] { return log_.Contains("dispatching show toast to the thread-pool."); }));
    plugins.SilentInstall();
    clock_.Advance(5000ms);
    ASSERT_TRUE(Testing::PumpUntil(
        [&] { return log_.Contains("dispatching silent plugin install to the thread-pool."); }));
    gate.Set();
    EXPECT_TRUE(Testing::PumpUntil([&] { return balloons.load() == 1; }));
    Testing::Watchdog watchdog("the toast check to end");
    plugins.Disconnect();
  }
  const std::vector<std::string> messages = log_.Messages();
  const auto at = [&](const std::string& text) {
    return std::find_if(messages.begin(), messages.end(),
                        [&](const std::string& message) {
                          return message.find(text) != std::string::npos;
                        }) -
           messages.begin();
  };
  EXPECT_LT(at("silenty installing plugins."), at("showing toast plugins."));
  EXPECT_EQ(Arguments(), "/i\n" + (Packages() / "firefox.msi").string() + "\n/qn\n");
}

// A silent install dispatched but dropped when the program lets go of the dispatcher no longer
// holds up the pages' and the plug-in window's questions.
TEST_F(PluginTimersTest, ADroppedSilentInstallHoldsNobodyUp) {
  RecordingInstaller();
  Plugin("firefox", "1.2.0");
  Event gate;
  dispatch_.Schedule(100, [&] { gate.Sync(); });
  PluginInstall plugins(environment_);
  plugins.Connect(dispatch_, [] {});
  plugins.SilentInstall();
  clock_.Advance(5000ms);
  ASSERT_TRUE(Testing::PumpUntil(
      [&] { return log_.Contains("dispatching silent plugin install to the thread-pool."); }));
  plugins.Disconnect();
  gate.Set();
  Testing::Watchdog watchdog("the new versions to be told");
  auto asked = std::async(std::launch::async, [&] { return plugins.HasNewVersions(2, true); });
  ASSERT_TRUE(Testing::ReadyWithin(asked));
  EXPECT_TRUE(asked.get());
  plugins.MarkVersionsSeen(false);
  EXPECT_EQ(Arguments(), "");
}

}  // namespace
}  // namespace Quillbeacon
