#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Helpers/CompanionReceiverRecord.h"
#include "Helpers/FileNames.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/ProcessWait.h"
#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/PluginCommon.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Registry/Registry.h"
#include "Platform/System/MachineFacts.h"
#include "Platform/Windowing/Windowing.h"
#include "Plugins/Pixparcel/ParentProcess.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Platform::DWORD;
using Testing::ChildProcess;
using Testing::FromHex;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::WaitForLine;
using Testing::Words;

// A process list of three: 1 started 10, which started 20.
const ProcessSnapshot kSnapshot = {
    {1, 0, L"init"}, {10, 1, L"photo-viewer"}, {20, 10, L"Pixparcel"}};

TEST(ParentProcessTest, WalksFindTheParentsFileName) {
  EXPECT_EQ(GetParentProcessId(kSnapshot, 20), 10u);
  EXPECT_EQ(GetProcessFileName(kSnapshot, 10), L"photo-viewer");
  EXPECT_EQ(GetParentProcessFileName(kSnapshot, 20), L"photo-viewer");
  EXPECT_EQ(GetSenderLabel(kSnapshot, 20), L"photo-viewer");
}

TEST(ParentProcessTest, FailuresAndTheLabelThatStandsIn) {
  const ProcessSnapshot orphan = {{1, 0, L"init"}, {20, 10, L"Pixparcel"}};  // 10 has ended
  const ProcessSnapshot empty;
  const struct {
    const ProcessSnapshot* snapshot;
    DWORD process_id;
    const char* text;
  } cases[] = {
      {&orphan, 20, "Couldn't get process file name."},
      {&kSnapshot, 99, "Couldn't find parent process id."},
      {&empty, 20, "Couldn't get parent process id"},
  };
  for (const auto& test : cases) {
    try {
      GetParentProcessFileName(*test.snapshot, test.process_id);
      ADD_FAILURE() << test.text;
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), test.text);
    }
    // The photos still go, under a fixed label.
    EXPECT_EQ(GetSenderLabel(*test.snapshot, test.process_id), kUnknownSenderLabel);
  }
  EXPECT_THROW(GetProcessFileName(empty, 1), WindowsError);
}

TEST(ParentProcessTest, RealSnapshotKnowsThisProcessAndItsParent) {
  const ProcessSnapshot snapshot = TakeProcessSnapshot();
  const auto own = static_cast<DWORD>(::getpid());
  EXPECT_EQ(GetParentProcessId(snapshot, own), static_cast<DWORD>(::getppid()));
  EXPECT_EQ(GetProcessFileName(snapshot, own),
            FromPath(fs::path(Platform::GetProcessImagePath()).filename()));
}

class PixparcelTest : public ::testing::Test {
 protected:
  PixparcelTest() {
    Testing::AdoptOrphans();
    fs::create_directories(work_);
  }
  ~PixparcelTest() override {
    for (const fs::path& record : {record_, install_ / "received.txt"}) {
      if (auto ready = WaitForLine(record, "ready ", 0ms))
        Testing::KillAndReap(static_cast<pid_t>(std::stol(Words(*ready).at(1))));
    }
  }

  void InstallReceiver() {
    fs::create_directories(install_);
    fs::copy_file(COMPANION_RECEIVER, install_ / "Quillbeacon");
    RegistryKey key;
    key.CreateKey(Platform::HKEY_CURRENT_USER, L"Software\\Quillbeacon", Platform::KEY_ALL_ACCESS);
    key.SetStringValue(L"ButtonPluginPath", FromPath(install_ / "Outlook-Quillbeacon.so"));
  }

  // Runs Pixparcel in the work folder as a child of this process; the output is what it
  // wrote to standard error. Its streams go to a file, which a program it starts may keep open.
  Testing::RunResult RunPixparcel(std::vector<std::string> photos) {
    const fs::path output = environment_.home() / "pixparcel.txt";
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "cd \"$0\" && exec \"$@\" >\"$0/../pixparcel.txt\" 2>&1",
                                     work_.string(), PIXPARCEL};
    argv.insert(argv.end(), photos.begin(), photos.end());
    Testing::RunResult result = Testing::Run(argv, Testing::Scaled(30s));
    result.output = Testing::ReadFile(output);
    return result;
  }

  // The bundle text of the one WM_COPYDATA the receiver recorded, checked on the way.
  std::optional<json::Object> ReceivedBundle(const fs::path& record) {
    const auto line = WaitForLine(record, "copydata ");
    if (!line)
      return std::nullopt;
    const auto words = Words(*line + " ");
    EXPECT_EQ(words.at(1), "0");
    const std::string bytes = FromHex(words.size() > 3 ? words[3] : "");
    EXPECT_EQ(std::stoul(words.at(2)), bytes.size());
    const std::wstring text = FromUtf16Le(bytes);
    const json::Object bundle = json::Parse(text);
    // Exactly the one-line text, nothing before or after it.
    EXPECT_TRUE(ToUtf16Le(json::ToString(bundle)) == bytes);
    return bundle;
  }

  // The user's home folder, and so the work folder, has a name that is not ASCII.
  Testing::TempEnvironment environment_{Testing::kNonAsciiHome};
  fs::path work_ = environment_.home() / "work";
  fs::path install_ = environment_.home() / "install";
  fs::path record_ = environment_.home() / "record.txt";
};

TEST_F(PixparcelTest, StartsTheMainProgramAndDeliversTheBundle) {
  InstallReceiver();
  const auto run = RunPixparcel({"a.jpg", "http://example.test/p.jpg", "-x", "/y/b.jpg"});
  EXPECT_EQ(run.exit_code, 0) << run.output;

  const auto bundle = ReceivedBundle(install_ / "received.txt");
  ASSERT_TRUE(bundle);
  // Started by this test program: its file name is the label.
  EXPECT_EQ((*bundle)[L"plugin"].AsString(),
            FromPath(fs::path(Platform::GetProcessImagePath()).filename()));
  const json::Array photos = (*bundle)[L"photos"].AsArray();
  ASSERT_EQ(photos.Size(), 4u);
  const std::wstring here = FromPath(work_);
  EXPECT_EQ(photos[0].AsObject()[L"url"].AsString(), L"file://" + here + L"/a.jpg");
  EXPECT_EQ(photos[1].AsObject()[L"url"].AsString(), L"http://example.test/p.jpg");
  EXPECT_EQ(photos[2].AsObject()[L"url"].AsString(), L"file://" + here + L"/-x");
  EXPECT_EQ(photos[3].AsObject()[L"url"].AsString(), L"file:///y/b.jpg");
}

// Photos of any name that has a wide form are sent as named; a name without one is refused
// with its bytes shown, and nothing is sent.
TEST_F(PixparcelTest, PhotosOfAnyNameAreSentAsNamed) {
  InstallReceiver();
  std::vector<std::string> arguments;
  std::vector<std::wstring> urls;
  for (const Testing::FileName& name : Testing::FileNames()) {
    if (!name.utf8)
      continue;
    arguments.push_back(name.bytes);
    urls.push_back(L"file://" + FromPath(work_ / name.bytes));
    arguments.push_back((work_ / name.bytes).string());
    urls.push_back(urls.back());
  }
  const auto run = RunPixparcel(arguments);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const auto bundle = ReceivedBundle(install_ / "received.txt");
  ASSERT_TRUE(bundle);
  const json::Array photos = (*bundle)[L"photos"].AsArray();
  ASSERT_EQ(photos.Size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i)
    EXPECT_EQ(photos[i].AsObject()[L"url"].AsString(), urls[i]) << arguments[i];

  for (const Testing::FileName& name : Testing::FileNames()) {
    if (name.utf8)
      continue;
    const auto refused = RunPixparcel({"first.jpg", name.bytes});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.output,
                HasSubstr("Pixparcel: the photos were not sent: the name is not UTF-8: " +
                          ToUtf8(FromUtf8Lenient(name.bytes))));
  }
  // The refused runs ended before anything was handed over: still the one bundle.
  const std::string record = Testing::ReadFile(install_ / "received.txt");
  std::size_t bundles = 0;
  for (std::size_t at = record.find("copydata "); at != std::string::npos;
       at = record.find("copydata ", at + 1))
    ++bundles;
  EXPECT_EQ(bundles, 1u);
}

TEST_F(PixparcelTest, NoArgumentsStillSendsAnEmptyBundle) {
  ChildProcess receiver({COMPANION_RECEIVER, record_.string()});
  ASSERT_TRUE(WaitForLine(record_, "ready "));
  const auto run = RunPixparcel({});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const auto bundle = ReceivedBundle(record_);
  ASSERT_TRUE(bundle);
  EXPECT_TRUE((*bundle)[L"photos"].AsArray().Empty());
}

TEST_F(PixparcelTest, SendsWhenItsParentHasAlreadyEnded) {
  ChildProcess receiver({COMPANION_RECEIVER, record_.string()});
  ASSERT_TRUE(WaitForLine(record_, "ready "));
  ChildProcess launcher({ORPHAN_LAUNCHER, PIXPARCEL, "orphan.jpg"});
  const auto orphan = launcher.ReadLine();
  ASSERT_TRUE(orphan);
  EXPECT_EQ(launcher.Wait(), 0);

  // Adopted by this process once its parent ended: reaped here.
  const pid_t pid = static_cast<pid_t>(std::stol(*orphan));
  const std::optional<int> status = Testing::ReapWithin(pid, Testing::Scaled(20s));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const auto bundle = ReceivedBundle(record_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ((*bundle)[L"photos"].AsArray().Size(), 1u);
  EXPECT_NE((*bundle)[L"plugin"].AsString(), L"OrphanLauncher");
}

TEST_F(PixparcelTest, FailureIsReportedWithAMessageAndAnExitCode) {
  // No main program running and none recorded.
  const auto run = RunPixparcel({"a.jpg"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.output, HasSubstr("Pixparcel: the photos were not sent:"));
}

TEST_F(PixparcelTest, ABundleTheMainProgramRefusesIsReported) {
  ChildProcess receiver({COMPANION_RECEIVER, record_.string(), "refuse"});
  ASSERT_TRUE(WaitForLine(record_, "ready "));
  const auto run = RunPixparcel({"été.jpg"});
  EXPECT_TRUE(ReceivedBundle(record_));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.output, HasSubstr("Pixparcel: the photos were not sent: Quillbeacon could not "
                                    "take them: nobody is signed in and there is no connection"));
}

TEST_F(PixparcelTest, HungMainProgramCannotHangTheSender) {
  ChildProcess receiver({COMPANION_RECEIVER, record_.string(), "hang"});
  ASSERT_TRUE(WaitForLine(record_, "ready "));
  const auto run = RunPixparcel({"a.jpg"});
  // It took the bundle and then hung: neither a success nor "not sent", since a retry might
  // send the photos twice.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.output, HasSubstr("Pixparcel: Quillbeacon got the photos but did not answer "
                                    "in time; look in its send window before sending them again"));
  EXPECT_THAT(run.output, Not(HasSubstr("not sent")));
  EXPECT_TRUE(ReceivedBundle(record_));
  // The sender ended while the receiver still held the message: it did not wait for it.
  EXPECT_FALSE(WaitForLine(record_, "answered", 0ms));
  Testing::WriteFile(record_.string() + ".release", "");
  EXPECT_TRUE(WaitForLine(record_, "answered"));
  receiver.Kill(SIGKILL);
}

}  // namespace
}  // namespace Quillbeacon
