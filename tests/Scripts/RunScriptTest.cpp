// scripts/run.sh with the local service, run against stand-ins: a cmake that builds nothing and
// shell programs in place of the main program and the local service, which note what they saw
// and what ended them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Helpers/CompanionReceiverRecord.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/TempFolder.h"
#include "LibWin32/RegistryKey.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

class RunScriptTest : public ::testing::Test {
 protected:
  RunScriptTest() {
    fs::create_directories(bin_);
    fs::create_directories(tools_);
    Program(tools_ / "cmake", "exit 0");
    fs::copy_file(REG_PROGRAM, bin_ / "reg");
    // Each notes where it is and, on SIGTERM, that SIGTERM ended it.
    Program(
        bin_ / "Quillbeacon",
        "here=$(dirname \"$0\")\n"
        "\"$here/reg\" query 'HKCU\\Software\\Quillbeacon' /v Email >>\"$here/program.log\" 2>&1\n"
        "sleep 600 & sleeper=$!\n"
        "trap 'kill $sleeper; echo ended by SIGTERM >>\"$here/program.log\"; exit 0' TERM\n"
        "echo started >>\"$here/program.log\"\n"
        "wait $sleeper");
    Program(bin_ / "LocalService",
            "here=$(dirname \"$0\")\n"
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

}  // namespace
}  // namespace Quillbeacon
