// scripts/run.sh with the local service, run against stand-ins: a cmake that builds nothing and
// shell programs in place of the main program and the local service, which note what they saw
// and what ended them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "Helpers/BoundedWait.h"
#include "Helpers/CompanionReceiverRecord.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/TempFolder.h"
#include "LibPlugin/PluginCommon.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Kernel/Kernel.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class RunScriptTest : public ::testing::Test {
 protected:
  RunScriptTest() {
    fs::create_directories(bin_);
    fs::create_directories(tools_);
    Program(tools_ / "cmake", "exit 0");
    fs::copy_file(REG_PROGRAM, bin_ / "reg");
    fs::copy_file(READY_WAIT_PROGRAM, bin_ / "ReadyWait");
    // Each notes where it is and, on SIGTERM, that SIGTERM ended it.
    Program(
        bin_ / "Quillbeacon",
        "here=$(dirname \"$0\")\n"
        "\"$here/reg\" query 'HKCU\\Software\\Quillbeacon' /v Email >>\"$here/program.log\" 2>&1\n"
        "cat \"$here/service.ini\" >>\"$here/program.log\"\n"
        "sleep 600 & sleeper=$!\n"
        "trap 'kill $sleeper; echo ended by SIGTERM >>\"$here/program.log\"; exit 0' TERM\n"
        "echo started >>\"$here/program.log\"\n"
        "wait $sleeper");
    // Says where it serves on its first line, as the real one does ($2 is the port).
    Program(bin_ / "LocalService",
            "here=$(dirname \"$0\")\n"
            "echo \"LocalService: serving http://127.0.0.1:$2 for $4, keeping uploads in x\"\n"
            "sleep 600 & sleeper=$!\n"
            "trap 'kill $sleeper; echo stopped >>\"$here/service.log\"; exit 0' TERM\n"
            "wait $sleeper");
    environment_.Set("QUILLBEACON_BUILD_DIR", (environment_.home() / "build").string());
    environment_.Set("QUILLBEACON_SERVICE", "");
    const char* path = std::getenv("PATH");
    environment_.Set("PATH", tools_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }

  static void Program(const fs::path& path, const std::string& body) {
    Testing::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
  }

  // A stand-in helper that notes that it ran.
  void UseHelper() {
    Program(bin_ / "Pixparcel", "echo helper >>\"$(dirname \"$0\")/program.log\"");
    environment_.Set("DISPLAY", ":99");
  }

  // The real local service in place of the stand-in.
  void UseRealLocalService() {
    fs::copy_file(LOCAL_SERVICE_PROGRAM, bin_ / "LocalService",
                  fs::copy_options::overwrite_existing);
  }

  static std::wstring Stored(const wchar_t* name) {
    RegistryKey key;
    key.OpenKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon", Platform::KEY_READ);
    return key.GetStringValue(name);
  }

  Testing::TempEnvironment environment_;
  fs::path tools_ = environment_.home() / "tools";
  fs::path bin_ = environment_.home() / "build/release/bin";
};

// A signal to the script ends the program in order and waits for it, then the local service;
// the user's own stored credentials are never replaced by the local user's.
TEST_F(RunScriptTest, ASignalEndsTheProgramFirstAndTheUsersCredentialsStay) {
  {
    RegistryKey key;
    key.CreateKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon", Platform::KEY_ALL_ACCESS);
    key.SetStringValue(L"Email", L"me@example.test");
    key.SetStringValue(L"Cookie", L"my-own-token");
  }
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(bin_ / "program.log");
    fs::remove(bin_ / "service.log");
    Testing::ChildProcess script({"/bin/bash", RUN_SCRIPT});
    ASSERT_TRUE(Testing::WaitForLine(bin_ / "program.log", "started", Testing::Scaled(60s)));
    ::kill(script.pid(), signal);
    EXPECT_EQ(script.Wait(Testing::Scaled(30s)), 0);
    EXPECT_THAT(Testing::ReadLines(bin_ / "program.log"), Contains("ended by SIGTERM"));
    EXPECT_THAT(Testing::ReadLines(bin_ / "service.log"), Contains("stopped"));
    // The program signed in as the local user.
    EXPECT_THAT(Testing::ReadFile(bin_ / "program.log"), HasSubstr("local@quillbeacon.test"));
    EXPECT_EQ(Stored(L"Email"), L"me@example.test");
    EXPECT_EQ(Stored(L"Cookie"), L"my-own-token");
  }
}

// Another program holds the local service's port (another user's service, say): the script stops
// with a message that names the port and how to choose another, and the program never starts,
// so it cannot sign in to whoever holds the port.
TEST_F(RunScriptTest, AHeldPortStopsTheScriptBeforeTheProgramStarts) {
  UseRealLocalService();
  Testing::FakeWebService someone_elses;
  environment_.Set("QUILLBEACON_LOCAL_PORT", std::to_string(someone_elses.port()));
  // Its standard error with its output, to read the message.
  Testing::ChildProcess script({"/bin/bash", "-c", "exec /bin/bash \"$0\" 2>&1", RUN_SCRIPT});
  const std::string output = script.ReadAll(Testing::Scaled(60s));
  EXPECT_EQ(script.Wait(Testing::Scaled(30s)), 1);
  EXPECT_THAT(output, HasSubstr("could not serve on port " + std::to_string(someone_elses.port())));
  EXPECT_THAT(output, HasSubstr("QUILLBEACON_LOCAL_PORT"));
  EXPECT_FALSE(fs::exists(bin_ / "program.log"));
  EXPECT_FALSE(fs::exists(bin_ / "service.ini"));
  EXPECT_TRUE(someone_elses.Requests().empty());
}

// Port 0: the local service takes a free port, the script says which, and the program is
// pointed at that one.
TEST_F(RunScriptTest, PortZeroTakesAFreePortAndPointsTheProgramThere) {
  UseRealLocalService();
  environment_.Set("QUILLBEACON_LOCAL_PORT", "0");
  Testing::ChildProcess script({"/bin/bash", RUN_SCRIPT});
  const std::optional<std::string> serving = script.ReadLine(Testing::Scaled(60s));
  ASSERT_TRUE(serving.has_value());
  const std::string prefix = "LocalService: serving http://127.0.0.1:";
  ASSERT_THAT(*serving, ::testing::StartsWith(prefix));
  const std::string port =
      serving->substr(prefix.size(), serving->find(' ', prefix.size()) - prefix.size());
  EXPECT_NE(port, "0");
  ASSERT_TRUE(Testing::WaitForLine(bin_ / "program.log", "started", Testing::Scaled(60s)));
  EXPECT_THAT(Testing::ReadLines(bin_ / "program.log"), Contains("127.0.0.1 " + port + " clear"));
  // The service answers there.
  const Testing::RunResult answer =
      Testing::Run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://127.0.0.1:" + port + "/"});
  EXPECT_EQ(answer.exit_code, 0);
  EXPECT_NE(answer.output, "000");
  ::kill(script.pid(), SIGTERM);
  EXPECT_EQ(script.Wait(Testing::Scaled(30s)), 0);
}

// A run with QUILLBEACON_SERVICE writes service.ini for that run only: the next plain run starts
// the local service again. A service.ini of the user's own is never replaced by one.
TEST_F(RunScriptTest, AServiceNamedForOneRunLeavesTheNextRunItsLocalService) {
  environment_.Set("QUILLBEACON_SERVICE", "127.0.0.1 9000 clear");
  {
    Testing::ChildProcess script({"/bin/bash", RUN_SCRIPT});
    ASSERT_TRUE(Testing::WaitForLine(bin_ / "program.log", "started", Testing::Scaled(60s)));
    EXPECT_THAT(Testing::ReadLines(bin_ / "program.log"), Contains("127.0.0.1 9000 clear"));
    ::kill(script.pid(), SIGTERM);
    EXPECT_EQ(script.Wait(Testing::Scaled(30s)), 0);
    EXPECT_THAT(Testing::ReadLines(bin_ / "program.log"), Contains("ended by SIGTERM"));
  }
  EXPECT_FALSE(fs::exists(bin_ / "service.ini"));
  EXPECT_FALSE(fs::exists(bin_ / "service.ini.local"));

  fs::remove(bin_ / "program.log");
  environment_.Set("QUILLBEACON_SERVICE", "");
  {
    Testing::ChildProcess script({"/bin/bash", RUN_SCRIPT});
    ASSERT_TRUE(Testing::WaitForLine(bin_ / "program.log", "started", Testing::Scaled(60s)));
    EXPECT_THAT(Testing::ReadLines(bin_ / "program.log"), Contains("127.0.0.1 8765 clear"));
    ::kill(script.pid(), SIGTERM);
    EXPECT_EQ(script.Wait(Testing::Scaled(30s)), 0);
    EXPECT_THAT(Testing::ReadLines(bin_ / "service.log"), Contains("stopped"));
  }

  // The user's own file: kept as it is, and the script says why it does not start.
  fs::remove(bin_ / "program.log");
  Testing::WriteFile(bin_ / "service.ini", "service.example.test 443 ssl\n");
  environment_.Set("QUILLBEACON_SERVICE", "127.0.0.1 9000 clear");
  Testing::ChildProcess script({"/bin/bash", "-c", "exec /bin/bash \"$0\" 2>&1", RUN_SCRIPT});
  const std::string output = script.ReadAll(Testing::Scaled(60s));
  EXPECT_EQ(script.Wait(Testing::Scaled(30s)), 1);
  EXPECT_THAT(output, HasSubstr("is one of yours"));
  EXPECT_FALSE(fs::exists(bin_ / "program.log"));
  EXPECT_EQ(Testing::ReadFile(bin_ / "service.ini"), "service.example.test 443 ssl\n");
}

// On a display the helper asks the program for its send window only once the program is ready:
// one that found no ready program would start a second one.
TEST_F(RunScriptTest, TheHelperStartsOnlyOnceTheProgramIsReady) {
  UseHelper();
  // Notes that the script waits for the program to be ready, then waits as the real one does.
  fs::rename(bin_ / "ReadyWait", bin_ / "ReadyWait.real");
  Program(bin_ / "ReadyWait",
          "here=$(dirname \"$0\")\n"
          "echo waiting >>\"$here/program.log\"\n"
          "exec \"$here/ReadyWait.real\" \"$@\"");
  Testing::ChildProcess script({"/bin/bash", RUN_SCRIPT});
  const auto first_of = [&] {
    for (const std::string& line : Testing::ReadLines(bin_ / "program.log")) {
      if (line == "waiting" || line == "helper")
        return line;
    }
    return std::string();
  };
  ASSERT_TRUE(Testing::Eventually([&] { return !first_of().empty(); }, Testing::Scaled(60s)));
  EXPECT_EQ(first_of(), "waiting");
  EXPECT_THAT(Testing::ReadLines(bin_ / "program.log"), Not(Contains("helper")));

  // The program (this test, in the stand-in's place) becomes ready: the helper follows.
  const Platform::HANDLE ready = Platform::CreateEventW(nullptr, true, false, kReadyEventName);
  ASSERT_NE(ready, nullptr);
  ASSERT_TRUE(Platform::SetEvent(ready));
  EXPECT_TRUE(Testing::WaitForLine(bin_ / "program.log", "helper", Testing::Scaled(60s)));
  ::kill(script.pid(), SIGTERM);
  EXPECT_EQ(script.Wait(Testing::Scaled(30s)), 0);
  Platform::CloseHandle(ready);
}

// A program that ends before it is ready gets no helper (which would start another), and the
// script ends with it.
TEST_F(RunScriptTest, AProgramThatEndsBeforeItIsReadyGetsNoHelper) {
  UseHelper();
  Program(bin_ / "Quillbeacon", "echo started >>\"$(dirname \"$0\")/program.log\"\nexit 3");
  Testing::ChildProcess script({"/bin/bash", RUN_SCRIPT});
  EXPECT_EQ(script.Wait(Testing::Scaled(60s)), 3);
  EXPECT_EQ(Testing::ReadLines(bin_ / "program.log"), std::vector<std::string>{"started"});
}

// The local service's token is in no process's arguments, where every user of the machine could
// read it; the local service knows its user by it all the same.
TEST_F(RunScriptTest, TheLocalServiceTokenIsNotOnAnyCommandLine) {
  UseRealLocalService();
  environment_.Set("QUILLBEACON_LOCAL_PORT", "0");
  Testing::ChildProcess script({"/bin/bash", RUN_SCRIPT});
  const std::optional<std::string> serving = script.ReadLine(Testing::Scaled(60s));
  ASSERT_TRUE(serving.has_value());
  const std::string prefix = "LocalService: serving http://127.0.0.1:";
  ASSERT_THAT(*serving, ::testing::StartsWith(prefix));
  const std::string port =
      serving->substr(prefix.size(), serving->find(' ', prefix.size()) - prefix.size());
  ASSERT_TRUE(Testing::WaitForLine(bin_ / "program.log", "started", Testing::Scaled(60s)));
  // The script and every process below it, the local service among them.
  std::vector<std::string> command_lines;
  for (std::vector<std::string> pids{std::to_string(script.pid())}; !pids.empty();) {
    const std::string pid = pids.back();
    pids.pop_back();
    std::error_code gone;
    for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", gone)) {
      std::istringstream children(Testing::ReadFile(task.path() / "children"));
      for (std::string child; children >> child;)
        pids.push_back(child);
    }
    if (!gone)
      command_lines.push_back(Testing::ReadFile("/proc/" + pid + "/cmdline"));
  }
  EXPECT_THAT(command_lines, Contains(HasSubstr("LocalService")));
  EXPECT_THAT(command_lines, Not(Contains(HasSubstr("local-token"))));
  const Testing::RunResult answer = Testing::Run(
      {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
       R"(X-Quillbeacon-User: {"email":"local@quillbeacon.test","user_token":"local-token"})",
       "http://127.0.0.1:" + port + "/"});
  EXPECT_EQ(answer.output, "200");
  ::kill(script.pid(), SIGTERM);
  EXPECT_EQ(script.Wait(Testing::Scaled(30s)), 0);
}

}  // namespace
}  // namespace Quillbeacon
