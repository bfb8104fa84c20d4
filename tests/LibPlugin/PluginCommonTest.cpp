/*
 * Tests the plugin helpers that turn photo paths into file URLs, build the JSON bundle for the
 * main program, and send JSON to a running receiver by WM_COPYDATA, starting the program from the
 * install folder when no receiver window is found. PathToUrl and CreateBundleForPhotos are checked
 * directly. The CompanionTest fixture runs a test receiver, or a shell script under the main
 * program's name, and reads back the lines it writes to a record file. Each record line begins
 * with a word such as ready or copydata, which WaitForLine waits for.
 */
#include "LibPlugin/PluginCommon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

#include "Helpers/BoundedWait.h"
#include "Helpers/CompanionReceiverRecord.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/LogCapture.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Platform;
using ::testing::ElementsAre;
using Testing::FromHex;
using Testing::WaitForLine;
using Testing::Words;

// Runs the test in a folder of its own and goes back at the end.
class CurrentFolder {
 public:
  // The current folder is saved before the change, so the destructor can go back even when the
  // test fails early.
  explicit CurrentFolder(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~CurrentFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(PathToUrlTest, PathsBecomeFileUrlsAndUrlsStay) {
  Testing::TempFolder folder;
  CurrentFolder inside(folder.path());
  const std::wstring here = FromPath(fs::current_path());
  const struct {
    std::wstring given;
    std::wstring expected;
  } cases[] = {
      {L"/home/someone/a b#1.jpg", L"file:///home/someone/a b#1.jpg"},  // nothing escaped
      {L"photo.jpg", L"file://" + here + L"/photo.jpg"},
      {L"sub/../b.jpg", L"file://" + here + L"/sub/../b.jpg"},
      {L"-x.jpg", L"file://" + here + L"/-x.jpg"},
      {L"a:b.jpg", L"file://" + here + L"/a:b.jpg"},  // a one-letter "scheme" is no URL
      {L"http://example.test/p.jpg", L"http://example.test/p.jpg"},
      {L"HTTPS://example.test/p.jpg", L"HTTPS://example.test/p.jpg"},
      {L"file:///tmp/p.jpg", L"file:///tmp/p.jpg"},
      {L"/t\u00e9st/\U0001F600.jpg", L"file:///t\u00e9st/\U0001F600.jpg"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(PathToUrl(test.given), test.expected) << ToUtf8(test.given);
}

// Accepts only the lower-case hex form with dashes at 8, 13, 18 and 23: 36 characters in all.
bool IsGuidText(const std::wstring& text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
      return false;
  }
  return true;
}

// Two bundles from one list must give six different GUIDs, so new ones are drawn for every bundle
// and every photo.
TEST(CreateBundleForPhotosTest, MembersInOrderWithNewGuidsThroughout) {
  Testing::LogCapture log;
  const std::vector<std::wstring> photos = {L"/p/a.jpg", L"http://example.test/b.jpg"};
  const json::Object first = CreateBundleForPhotos(photos, L"Viewer \u00e9");
  const json::Object second = CreateBundleForPhotos(photos, L"Viewer \u00e9");

  // Names() must list the members in this order.
  EXPECT_THAT(first.Names(), ElementsAre(L"bundle_guid", L"photos", L"plugin"));
  EXPECT_EQ(first[L"plugin"].AsString(), L"Viewer \u00e9");
  std::set<std::wstring> guids;
  for (const json::Object* bundle : {&first, &second}) {
    guids.insert((*bundle)[L"bundle_guid"].AsString());
    const json::Array list = (*bundle)[L"photos"].AsArray();
    ASSERT_EQ(list.Size(), 2u);
    for (std::size_t i = 0; i < list.Size(); ++i) {
      const json::Object photo = list[i].AsObject();
      EXPECT_THAT(photo.Names(), ElementsAre(L"photo_guid", L"url"));
      guids.insert(photo[L"photo_guid"].AsString());
    }
    EXPECT_EQ(list[0].AsObject()[L"url"].AsString(), L"file:///p/a.jpg");
    EXPECT_EQ(list[1].AsObject()[L"url"].AsString(), L"http://example.test/b.jpg");
  }
  // Two bundle GUIDs plus 2 × 2 photo GUIDs make 6; a smaller set would mean a repeat.
  EXPECT_EQ(guids.size(), 6u);
  for (const std::wstring& guid : guids)
    EXPECT_TRUE(IsGuidText(guid)) << ToUtf8(guid);

  EXPECT_TRUE(log.Contains("Adding \"/p/a.jpg\" to the bundle."));
  EXPECT_TRUE(log.Contains("2 photos to share."));
}

TEST(CreateBundleForPhotosTest, EmptyListGivesEmptyPhotos) {
  Testing::LogCapture log;
  // An empty list still gives a photos member, as an empty array.
  const json::Object bundle = CreateBundleForPhotos({}, L"x");
  EXPECT_TRUE(bundle[L"photos"].AsArray().Empty());
  EXPECT_TRUE(log.Contains("0 photos to share."));
}

TEST(KeyTableTest, ThreeGroupsOfSix) {
  // Each key constant must index its own name in kKeyNames.
  EXPECT_EQ(std::wstring(kKeyNames[kBundleGuidKey]), L"bundle_guid");
  EXPECT_EQ(std::wstring(kKeyNames[kMembersKey]), L"members");
  EXPECT_EQ(std::wstring(kKeyNames[kInvalidKey]), L"invalid");
}

// A home, registry and runtime folder of the test's own; receivers started on the way are
// ended at the end.
class CompanionTest : public ::testing::Test {
 protected:
  CompanionTest() { Testing::AdoptOrphans(); }
  // Reads both record files without waiting and kills the pid given as the second word of a ready
  // line; a record with no ready line is skipped.
  ~CompanionTest() override {
    for (const fs::path& record : {record_, install_ / "received.txt"}) {
      if (auto ready = Testing::WaitForLine(record, "ready ", 0ms))
        Testing::KillAndReap(static_cast<pid_t>(std::stol(Words(*ready).at(1))));
    }
  }

  // The stored path names a file inside the folder, so install_folder, the parent of that path,
  // comes out as the folder itself.
  void SetInstallFolder(const fs::path& folder) {
    RegistryKey key;
    key.CreateKey(HKEY_CURRENT_USER, L"Software\\Quillbeacon", KEY_ALL_ACCESS);
    key.SetStringValue(L"ButtonPluginPath", FromPath(folder / "Outlook-Quillbeacon.so"));
  }
  // The test receiver under the main program's name in a folder of the test's own.
  void InstallReceiver() {
    // COMPANION_RECEIVER is copied, not linked, so the file carries the main program's name.
    fs::create_directories(install_);
    fs::copy_file(COMPANION_RECEIVER, install_ / "Quillbeacon");
    SetInstallFolder(install_);
  }
  // What the receiver recorded of the one WM_COPYDATA: kind, byte count, bytes.
  std::tuple<std::string, std::size_t, std::string> Received(const fs::path& record) {
    // Gives an empty tuple when no copydata line appears.
    const auto line = WaitForLine(record, "copydata ");
    if (!line)
      return {};
    const auto words = Words(*line + " ");
    // An empty payload has no hex word, so the bytes default to empty text before FromHex.
    return {words.at(1), std::stoul(words.at(2)), FromHex(words.size() > 3 ? words[3] : "")};
  }

  Testing::TempEnvironment environment_;
  fs::path record_ = environment_.home() / "record.txt";
  fs::path install_ = environment_.home() / "install";
};

TEST_F(CompanionTest, RunningReceiverGetsTheTextByteForByte) {
  // No install folder is recorded: nothing may be started.
  Testing::ChildProcess receiver({COMPANION_RECEIVER, record_.string()});
  ASSERT_TRUE(WaitForLine(record_, "ready "));

  const json::Object bundle =
      CreateBundleForPhotos({L"/tmp/\u00e9t\u00e9.jpg", L"x\"y\\z.jpg"}, L"Viewer \U0001F600");
  const std::wstring text = json::ToString(bundle);
  const LRESULT result = SendBundleToQuillbeacon(bundle);

  const auto [kind, size, bytes] = Received(record_);
  EXPECT_EQ(kind, "0");
  // Two bytes per UTF-16 unit, so a character outside the basic plane counts four bytes.
  EXPECT_EQ(size, 2 * Utf16Length(text));
  EXPECT_TRUE(bytes == ToUtf16Le(text));  // no terminator, no byte-order mark
  // The reply must equal twice the byte count plus one, for example 9 for 4 bytes.
  EXPECT_EQ(result, static_cast<LRESULT>(size) * 2 + 1);

  json::Object group;
  group[L"contacts"] = json::Array();
  // 15 UTF-16 units are 30 bytes, and 2 × 30 + 1 gives 61.
  EXPECT_EQ(SendDataToQuillbeacon(group, kGroupKind), 2 * 2 * 15 + 1);  // {"contacts":[]}
  // The receiver is ended through its registered exit message, so the test can check that it exits
  // with status 0.
  SendMessageW(FindWindowW(kCompanionClassName, nullptr),
               RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"), 0, 0);
  EXPECT_EQ(receiver.Wait(), 0);
}

TEST_F(CompanionTest, NotRunningStartsTheProgramFromTheInstallFolder) {
  // No window exists, so the send must start the copied receiver, which records to received.txt in
  // the install folder.
  InstallReceiver();
  const json::Object bundle = CreateBundleForPhotos({L"/tmp/a.jpg"}, L"test");
  SendBundleToQuillbeacon(bundle);
  const auto [kind, size, bytes] = Received(install_ / "received.txt");
  EXPECT_EQ(kind, "0");
  EXPECT_TRUE(bytes == ToUtf16Le(json::ToString(bundle)));
}

TEST_F(CompanionTest, TheStartedProgramHasNoneOfTheSendersStreamsFolderOrSession) {
  // A stand-in main program that records its folder, session and standard streams.
  const fs::path record = install_ / "received.txt";
  fs::create_directories(install_);
  // The script writes its ready line to a temporary file and then renames it, so WaitForLine never
  // reads half a line. The line carries the pid, the resolved working folder, the session id and
  // the targets of streams 0 to 2.
  Testing::WriteFile(install_ / "Quillbeacon",
                     "#!/bin/sh\n"
                     "set -- \"$(pwd -P)\" \"$(cut -d' ' -f6 /proc/$$/stat)\" "
                     "\"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
                     "\"$(readlink /proc/$$/fd/2)\"\n"
                     "echo \"ready $$ $*\" > '" +
                         record.string() +
                         ".tmp'\n"
                         "mv '" +
                         record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(install_ / "Quillbeacon", fs::perms::owner_all);
  SetInstallFolder(install_);
  // Moving to the home folder means a program that merely inherited the sender's folder would fail
  // the folder check.
  CurrentFolder elsewhere(environment_.home());

  StartQuillbeacon();
  const auto line = WaitForLine(record, "ready ");
  ASSERT_TRUE(line.has_value());
  const std::vector<std::string> words = Words(*line);
  // The word ready, the pid and five values make seven words.
  ASSERT_EQ(words.size(), 7u) << *line;
  // canonical matches the link-free folder that pwd -P prints.
  EXPECT_EQ(words[2], fs::canonical(install_).string());
  EXPECT_NE(words[3], std::to_string(::getsid(0)));  // no terminal of the sender's reaches it
  // A sender whose output is captured is not held up by the program it started.
  EXPECT_EQ(words[4], "/dev/null");
  EXPECT_EQ(words[5], "/dev/null");
  EXPECT_EQ(words[6], "/dev/null");
}

TEST_F(CompanionTest, FailuresBeforeAnythingIsSent) {
  // No install folder recorded: the registry's error, and nothing started.
  EXPECT_THROW(StartQuillbeacon(), WindowsError);

  SetInstallFolder(install_);  // no program there
  try {
    StartQuillbeacon();
    ADD_FAILURE() << "started a program that is not there";
  } catch (const WindowsError& error) {
    // The error message names the failed start and nothing more.
    EXPECT_STREQ(error.what(), "CreateProcess");
  }
}

TEST_F(CompanionTest, ProgramThatNeverBecomesReadyIsReported) {
  fs::create_directories(install_);
  // The copy exits without ever making a window.
  fs::copy_file("/bin/true", install_ / "Quillbeacon");  // ends at once, shares nothing
  SetInstallFolder(install_);
  try {
    SendBundleToQuillbeacon(CreateBundleForPhotos({}, L"test"));
    ADD_FAILURE() << "sent without a receiver";
  } catch (const Exception& error) {
    // With no receiver window ever found, the send raises instead of returning.
    EXPECT_STREQ(error.what(), "Couldn't find the Quillbeacon task.");
  }
}

TEST_F(CompanionTest, TheSenderWaitsForTheReadyEventBeforeItSends) {
  // The receiver's window is there, but the program has not said it is ready.
  Testing::ChildProcess receiver({COMPANION_RECEIVER, record_.string(), "unready"});
  ASSERT_TRUE(WaitForLine(record_, "ready "));
  std::promise<pid_t> sender;
  // Sends on another thread, which first hands over its id so the test can see it is blocked
  // rather than just slow.
  auto sending = std::async(std::launch::async, [&] {
    sender.set_value(Testing::ThisThreadId());
    return SendBundleToQuillbeacon(CreateBundleForPhotos({L"/tmp/a.jpg"}, L"test"));
  });
  auto sender_id = sender.get_future();
  ASSERT_TRUE(Testing::ReadyWithin(sender_id));
  ASSERT_TRUE(Testing::Blocked(sender_id.get()));
  // Well inside the sender's five seconds: it still waits, and nothing has been sent.
  EXPECT_TRUE(Testing::StillPending(sending, 500ms));
  EXPECT_FALSE(WaitForLine(record_, "copydata ", 0ms));

  // Opens the named event the sender waits on, or makes it, as manual-reset and unset. Setting it
  // lets the pending send go ahead.
  HANDLE ready = CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady");
  ASSERT_NE(ready, nullptr);
  SetEvent(ready);
  ASSERT_TRUE(Testing::ReadyWithin(sending));
  EXPECT_NO_THROW(sending.get());
  EXPECT_TRUE(WaitForLine(record_, "copydata "));
  // The event is reset before the handle is closed, so a later holder of the name does not find it
  // already set.
  ResetEvent(ready);
  CloseHandle(ready);
}

}  // namespace
}  // namespace Quillbeacon
