// The notification-area icon on the in-process model of the area: the rules that need no desktop.

#include "Quillbeacon/UserExperience/TaskbarIcon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"
#include "Platform/Shell/NotifyArea.h"
#include "Platform/Windowing/Menus.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/UserExperience.h"
#include "TrayFixture.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Testing::IconId;
using Testing::PumpMessages;

// What a popup held when it was shown: its items (0 for a separator), its default item and the
// items that could be chosen.
struct ShownMenu {
  // Command id of each position in menu order; GetMenuItemID gives a separator 0, which is how the
  // tables below write separators.
  std::vector<UINT> items;
  // Starts at kNoMenuItem and is overwritten by what GetMenuDefaultItem reports each time a popup
  // is shown.
  UINT default_item = kNoMenuItem;
  // Only non-separator ids with neither MF_GRAYED nor MF_DISABLED set, kept in menu order so
  // tables can compare them with ElementsAreArray.
  std::vector<UINT> enabled;
};

// Shows every popup to a user who chooses `choice`, and records what was shown.
class ScriptedUser {
 public:
  // Returned as the chosen command for every popup; 0 stands for no choice and an id the icon does
  // not know, such as 4242, for an unknown one.
  UINT choice = 0;
  // One entry per popup presented, appended in the order the icon showed them.
  std::vector<ShownMenu> shown;

 private:
  // While this member lives, each popup handed to the presenter comes here and is never really
  // shown; the lambda always returns a value, never an empty optional, so every show ends with
  // `choice`.
  ScopedPopupMenuPresenter presenter_{[this](HMENU popup, HWND) -> std::optional<UINT> {
    ShownMenu menu;
    // Walks by position, because separators have no command id to look up.
    for (int i = 0; i < GetMenuItemCount(popup); ++i) {
      const UINT id = GetMenuItemID(popup, i);
      menu.items.push_back(id);
      // Separators (id 0) are never listed as enabled; the state is read by command id, so the
      // test passes MF_BYCOMMAND.
      if (id != 0 && (GetMenuState(popup, id, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED)) == 0)
        menu.enabled.push_back(id);
    }
    // A second argument of 0 asks for a command id rather than a position, so default_item
    // compares directly with the ids in items.
    menu.default_item = GetMenuDefaultItem(popup, 0, 0);
    // Recorded before returning, so a popup that ends with no choice is still counted.
    shown.push_back(menu);
    return choice;
  }};
};

// Drives a TaskbarIcon against the in-process notification area and reads back what that area
// holds for icon id 1 of the dispatch window.
class TaskbarIconTest : public ::testing::Test {
 protected:
  // Empty when no icon with id 1 is registered for the dispatch window, for instance before an add
  // succeeds or after the icon is destroyed.
  std::optional<NotifyIconState> Shown() { return GetNotifyIcon(dispatch_.window(), 1); }
  UINT ShownIcon() {
    const auto shown = Shown();
    // 0 is never a fixture icon id, so it stands for no icon in comparisons.
    return shown ? IconId(shown->icon) : 0;
  }
  std::string ShownTip() {
    const auto shown = Shown();
    // A placeholder that no tip equals, so a missing icon fails with a readable value instead of
    // dereferencing an empty optional.
    return shown ? ToUtf8(shown->tip) : "<no icon>";
  }
  // Counts every recorded call carrying `message`, over the icons a test creates, so a test
  // compares counts before and after a step rather than absolute totals.
  std::size_t Count(DWORD message) {
    std::size_t count = 0;
    for (const NotifyIconCall& call : GetNotifyIconCalls())
      count += call.message == message ? 1 : 0;
    return count;
  }
  // Simulates the area delivering `event` for icon 1; the assertion fails when the area has no
  // such icon to deliver it from.
  void Fire(UINT event) { ASSERT_TRUE(FireNotifyIconEvent(dispatch_.window(), 1, event)); }
  // 200 ms is one animation frame, so each Tick should advance a running animation by exactly one
  // frame.
  void Tick() {
    clock_.Advance(200ms);
    PumpMessages();
  }

  // Members are built in declaration order and destroyed in reverse, so the area, log, clock and
  // resources exist before dispatch_ and before any icon a test body creates, and outlive them.
  NotificationArea area_;
  Testing::LogCapture log_;
  Testing::ManualClock clock_;
  Testing::TrayResources resources_;
  Dispatch dispatch_;
  Testing::RecordingCommands commands_;
};

// The first add must come out as exactly add, set version, modify, in that order, as 714 checks.
TEST_F(TaskbarIconTest, IsAddedAtStartAsSignedOut) {
  TaskbarIcon icon(dispatch_, commands_);
  const auto shown = Shown();
  ASSERT_TRUE(shown.has_value());
  // 0x404 is WM_USER + 4, the message the area posts back to the window for icon events.
  EXPECT_EQ(shown->callback_message, 0x404u);
  // 3 is the value of NOTIFYICON_VERSION, the version the icon asks for right after adding itself.
  EXPECT_EQ(shown->version, 3u);
  EXPECT_EQ(IconId(shown->icon), 1001u);
  EXPECT_EQ(ToUtf8(shown->tip), "tip 5003");
  std::vector<DWORD> messages;
  for (const NotifyIconCall& call : GetNotifyIconCalls())
    messages.push_back(call.message);
  EXPECT_THAT(messages, ElementsAre(NIM_ADD, NIM_SETVERSION, NIM_MODIFY));
}

TEST_F(TaskbarIconTest, EachStateShowsTheIconAndTipOfItsRule) {
  struct Row {
    const char* state;
    std::function<void(TaskbarIcon&)> set;
    UINT icon;
    std::string tip;
  };
  const Row rows[] = {
      {"signed out", [](TaskbarIcon&) {}, 1001, "tip 5003"},
      {"signed out, offline", [](TaskbarIcon& i) { i.SetOffline(); }, 1003, "tip 5002"},
      {"signing in", [](TaskbarIcon& i) { i.SetSigningIn(); }, 1005, "tip 5006"},
      {"signing in, offline",
       [](TaskbarIcon& i) {
         // Offline set before signing in still shows the signing-in icon and tip: signing in
         // outranks offline.
         i.SetOffline();
         i.SetSigningIn();
       },
       1005, "tip 5006"},
      {"signed in", [](TaskbarIcon& i) { i.SetSignedIn(); }, 1002,
       "tip 5004 \u00e9t\u00e9 \u5df2\u767b\u5f55"},
      {"signed in, offline",
       [](TaskbarIcon& i) {
         i.SetSignedIn();
         i.SetOffline();
       },
       1004, "tip 5005"},
      {"signed in, offline again online",
       [](TaskbarIcon& i) {
         // Going online again restores the plain signed-in icon and tip.
         i.SetSignedIn();
         i.SetOffline();
         i.SetOnline();
       },
       1002, "tip 5004 \u00e9t\u00e9 \u5df2\u767b\u5f55"},
      {"signed in, uploading",
       [](TaskbarIcon& i) {
         i.SetSignedIn();
         i.SetUploading();
       },
       1007, "Uploading 3 photos"},
      {"signed in, offline, uploading",
       [](TaskbarIcon& i) {
         // Uploading outranks offline while signed in.
         i.SetSignedIn();
         i.SetOffline();
         i.SetUploading();
       },
       1007, "Uploading 3 photos"},
      {"signed in, backing up",
       [](TaskbarIcon& i) {
         i.SetSignedIn();
         i.SetBackingUp();
       },
       1015, "Uploading 3 photos"},
      {"signed in, idle again",
       [](TaskbarIcon& i) {
         i.SetSignedIn();
         i.SetUploading();
         i.SetIdle();
       },
       1002, "tip 5004 \u00e9t\u00e9 \u5df2\u767b\u5f55"},
      {"uploading while signed out", [](TaskbarIcon& i) { i.SetUploading(); }, 1001, "tip 5003"},
      {"signed in, then out",
       [](TaskbarIcon& i) {
         i.SetSignedIn();
         i.SetSignedOut();
       },
       1001, "tip 5003"},
  };
  // Each row builds a fresh icon, and the one from the row before is destroyed at the end of its
  // iteration, so Shown() always reads the icon under test.
  for (const Row& row : rows) {
    TaskbarIcon icon(dispatch_, commands_);
    // Set before row.set, so the uploading and backing-up rows take this text for their tip.
    icon.SetStatusTextSource([] { return std::wstring(L"Uploading 3 photos"); });
    row.set(icon);
    EXPECT_EQ(ShownIcon(), row.icon) << row.state;
    EXPECT_EQ(ShownTip(), row.tip) << row.state;
  }
}

TEST_F(TaskbarIconTest, TheBusyStatesAnimateEvery200Milliseconds) {
  TaskbarIcon icon(dispatch_, commands_);
  int reads = 0;
  icon.SetStatusTextSource([&] { return L"status " + std::to_wstring(++reads); });
  icon.SetSignedIn();
  icon.SetUploading();
  EXPECT_EQ(ShownIcon(), 1007u);
  std::vector<UINT> frames;
  for (int i = 0; i < 8; ++i) {
    Tick();
    frames.push_back(ShownIcon());
  }
  // Eight frames from 1007 to 1014; the eighth tick wraps back to 1007.
  EXPECT_THAT(frames, ElementsAre(1008u, 1009u, 1010u, 1011u, 1012u, 1013u, 1014u, 1007u));
  // Eight frames were shown, yet the text source ran once: the tip is read when uploading begins
  // and kept while frames change.
  EXPECT_EQ(reads, 1);  // read once per change to uploading, not per frame
  EXPECT_EQ(ShownTip(), "status 1");

  // The frame counter stands at 8 after the loop above; with three backing-up frames, 8 mod 3 = 2,
  // but the frames collected start at 1015, so switching to backing up starts it from its first
  // frame here.
  icon.SetBackingUp();
  EXPECT_EQ(ShownTip(), "status 2");
  frames.clear();
  for (int i = 0; i < 4; ++i) {
    frames.push_back(ShownIcon());
    Tick();
  }
  // Three frames, 1015 to 1017, then back to 1015.
  EXPECT_THAT(frames, ElementsAre(1015u, 1016u, 1017u, 1015u));

  icon.SetIdle();
  EXPECT_EQ(ShownIcon(), 1002u);
  const std::size_t modifies = Count(NIM_MODIFY);
  Tick();
  Tick();
  // Two ticks after SetIdle bring no modify call, so going idle also stopped the timer.
  EXPECT_EQ(Count(NIM_MODIFY), modifies);  // the animation timer is gone
}

TEST_F(TaskbarIconTest, SigningInAnimatesTwoFrames) {
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSigningIn();
  std::vector<UINT> frames = {ShownIcon()};
  for (int i = 0; i < 3; ++i) {
    Tick();
    frames.push_back(ShownIcon());
  }
  // Signing in alternates between 1005 and 1006.
  EXPECT_THAT(frames, ElementsAre(1005u, 1006u, 1005u, 1006u));
  icon.SetSignedIn();
  const std::size_t modifies = Count(NIM_MODIFY);
  Tick();
  // Signing in completes the animation, so a tick afterwards changes nothing.
  EXPECT_EQ(Count(NIM_MODIFY), modifies);
}

// The frame counts on from the animation before: a change of animation between two frames
// shows a frame of the new animation, never an icon past its last one.
TEST_F(TaskbarIconTest, AChangeOfAnimationStaysWithinItsFrames) {
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  icon.SetUploading();
  for (int i = 0; i < 5; ++i)
    Tick();
  // Five ticks from frame 0 give frame 5: 1007 + 5 = 1012.
  EXPECT_EQ(ShownIcon(), 1012u);  // frame 5 of 8
  icon.SetBackingUp();
  // The counter is kept across the switch and taken modulo the new frame count: 5 mod 3 = 2, so
  // 1015 + 2 = 1017.
  EXPECT_EQ(ShownIcon(), 1017u);  // frame 5 taken within 3 frames
  icon.SetIdle();
  // Idle and signed out in between do not reset the counter: 5 mod 2 = 1, so 1005 + 1 = 1006.
  icon.SetSignedOut();
  icon.SetSigningIn();
  EXPECT_EQ(ShownIcon(), 1006u);  // frame 5 taken within 2 frames
}

TEST_F(TaskbarIconTest, AFailedAddIsLoggedAndRetriedOnceAfter30Seconds) {
  SetNotificationAreaRunning(false);
  TaskbarIcon icon(dispatch_, commands_);
  EXPECT_FALSE(Shown().has_value());
  EXPECT_TRUE(log_.Contains(
      "Couldn't create taskbar icon because: 'Shell_NotifyIcon' (1460:This operation returned "
      "because the timeout period expired.)"));

  // A running area that sends no announcement, so only the retry timer can add the icon.
  const NotificationArea back;  // an area is there, and says nothing of it
  // One millisecond short of 30 seconds nothing has happened; the next millisecond brings the
  // retry.
  clock_.Advance(29999ms);
  PumpMessages();
  EXPECT_FALSE(Shown().has_value());
  clock_.Advance(1ms);
  PumpMessages();
  // Added whole, though the failed add had sent the same icon.
  EXPECT_EQ(ShownIcon(), 1001u);
  EXPECT_EQ(ShownTip(), "tip 5003");
  EXPECT_EQ(Shown()->callback_message, 0x404u);
  // Another 60 seconds bring no further add: the retry happens once.
  clock_.Advance(60s);
  PumpMessages();
  EXPECT_EQ(Count(NIM_ADD), 1u);
}

// The one retry is the last try of the timer, though the area is still away: a taskbar that
// comes later announces itself.
TEST_F(TaskbarIconTest, ARetryThatFailsIsTheLastTry) {
  SetNotificationAreaRunning(false);
  TaskbarIcon icon(dispatch_, commands_);
  // 120 seconds in all, yet only the add at start and the one retry at 30 seconds take place.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(30s);
    PumpMessages();
  }
  EXPECT_EQ(Count(NIM_ADD), 2u);
  EXPECT_FALSE(Shown().has_value());
}

TEST_F(TaskbarIconTest, ANewTaskbarAddsTheIconAtOnceAndEndsTheRetry) {
  SetNotificationAreaRunning(false);
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  // Running again announces a new taskbar, which adds the icon at once with the state it holds by
  // then.
  SetNotificationAreaRunning(true);  // "TaskbarCreated"
  EXPECT_EQ(ShownIcon(), 1002u);
  clock_.Advance(30s);
  PumpMessages();
  // After 30 more seconds the count is still two, so the pending retry was cancelled by the
  // announcement.
  EXPECT_EQ(Count(NIM_ADD), 2u);  // the failed one and this one
}

// A taskbar that comes back has none of the icons it had: the icon is added to it again.
TEST_F(TaskbarIconTest, ATaskbarThatCameBackGetsTheIconAgain) {
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  SetNotificationAreaRunning(false);
  // The area comes back empty; the icon adds itself again and sets its version again.
  SetNotificationAreaRunning(true);
  EXPECT_EQ(ShownIcon(), 1002u);
  EXPECT_EQ(Shown()->version, 3u);
  Fire(NIN_SELECT);  // its clicks come again
  EXPECT_THAT(commands_.calls, ElementsAre("OnTrayClick"));
  icon.SetSignedOut();
  EXPECT_EQ(ShownIcon(), 1001u);

  // Told of a new taskbar while its icon is still there, it is not added twice.
  SendMessageW(dispatch_.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(ShownIcon(), 1001u);
  EXPECT_EQ(Shown()->callback_message, 0x404u);
  EXPECT_FALSE(log_.Contains("Couldn't create taskbar icon"));
}

TEST_F(TaskbarIconTest, AClickOpensWhatTheStateWantsCheckingTheConnectionWhileOffline) {
  TaskbarIcon icon(dispatch_, commands_);
  // A left button release, a selection and a keyboard selection all count as the same click.
  for (const UINT event : {WM_LBUTTONUP, NIN_SELECT, NIN_KEYSELECT}) {
    commands_.calls.clear();
    Fire(event);
    EXPECT_THAT(commands_.calls, ElementsAre("OnTrayClick")) << event;
  }
  icon.SetOffline();
  commands_.calls.clear();
  Fire(NIN_SELECT);
  // Offline, a click first asks for a connection check, then runs the click command.
  EXPECT_THAT(commands_.calls, ElementsAre("CheckInternetNow", "OnTrayClick"));
  commands_.calls.clear();
  // A middle button release and the balloon-shown event run nothing.
  Fire(0x0208);  // WM_MBUTTONUP
  Fire(NIN_BALLOONSHOW);
  EXPECT_TRUE(commands_.calls.empty());
}

TEST_F(TaskbarIconTest, TheMenuHasWhatTheStateAllows) {
  // 0 marks a separator; the signing-in and signed-in menus have the same items and differ only in
  // which are enabled.
  const std::vector<UINT> signed_in = {3001, 3002, 3003, 3004, 0, 3006, 3005, 3007, 0, 3008};
  struct Row {
    const char* state;
    std::function<void(TaskbarIcon&)> set;
    std::vector<UINT> items;
    UINT default_item;
    std::vector<UINT> enabled;
    bool checks_connection;
  };
  // In the signing-in row the default stays 3001 although 3001 is disabled there; only About,
  // Support and Exit can be chosen.
  const Row rows[] = {
      {"signed out",
       [](TaskbarIcon&) {},
       {3000, 0, 3005, 3007, 0, 3008},
       3000,
       {3000, 3005, 3007, 3008},
       false},
      // Without 3000 the separator comes first, and goes too.
      {"signed out, offline",
       [](TaskbarIcon& i) { i.SetOffline(); },
       {3005, 3007, 0, 3008},
       3007,
       {3005, 3007, 3008},
       true},
      {"signing in",
       [](TaskbarIcon& i) { i.SetSigningIn(); },
       signed_in,
       3001,
       {3005, 3007, 3008},
       false},
      {"signed in",
       [](TaskbarIcon& i) { i.SetSignedIn(); },
       signed_in,
       3001,
       {3001, 3002, 3003, 3004, 3006, 3005, 3007, 3008},
       false},
      {"signed in, offline",
       [](TaskbarIcon& i) {
         i.SetSignedIn();
         i.SetOffline();
       },
       signed_in,
       3001,
       {3001, 3002, 3003, 3004, 3006, 3005, 3007, 3008},
       true},
  };
  for (const Row& row : rows) {
    TaskbarIcon icon(dispatch_, commands_);
    row.set(icon);
    ScriptedUser user;
    commands_.calls.clear();
    // A fresh ScriptedUser per row, so exactly one popup should be recorded for this single right
    // click.
    Fire(WM_CONTEXTMENU);
    ASSERT_EQ(user.shown.size(), 1u) << row.state;
    EXPECT_THAT(user.shown[0].items, ElementsAreArray(row.items)) << row.state;
    EXPECT_EQ(user.shown[0].default_item, row.default_item) << row.state;
    EXPECT_THAT(user.shown[0].enabled, ElementsAreArray(row.enabled)) << row.state;
    EXPECT_EQ(commands_.calls, row.checks_connection ? std::vector<std::string>{"CheckInternetNow"}
                                                     : std::vector<std::string>{})
        << row.state;
  }
  ScriptedUser user;
  TaskbarIcon icon(dispatch_, commands_);
  // A right button release opens the menu as well.
  Fire(WM_RBUTTONUP);
  EXPECT_EQ(user.shown.size(), 1u);
}

TEST_F(TaskbarIconTest, TheCommandChosenRuns) {
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  const std::pair<UINT, const char*> rows[] = {
      {3000, "ShowLogin"},    {3001, "ShowSendWindow"}, {3002, "ShowHistory"},
      {3003, "ShowStatus"},   {3004, "ShowSentPhotos"}, {3005, "ShowAbout"},
      {3006, "ShowSettings"}, {3007, "ShowSupport"},    {3008, "Exit"},
  };
  ScriptedUser user;
  for (const auto& [command, call] : rows) {
    user.choice = command;
    commands_.calls.clear();
    // Only Exit (3008) raises the focus count by one; the other commands leave it unchanged, as
    // 1022 checks.
    const unsigned focus = Shown()->focus_count;
    Fire(WM_CONTEXTMENU);
    EXPECT_THAT(commands_.calls, ElementsAre(call)) << command;
    EXPECT_EQ(Shown()->focus_count, focus + (command == 3008 ? 1 : 0)) << command;
  }
  const auto messages = log_.Messages();
  const auto exiting = std::find(messages.begin(), messages.end(), "Exiting - User Initiated");
  ASSERT_NE(exiting, messages.end());
  // The exit line is logged at level 1.
  EXPECT_EQ(log_.Levels()[static_cast<std::size_t>(exiting - messages.begin())], 1);

  // No choice, or none the icon knows: nothing runs, and the icon gets the focus back.
  for (const UINT command : {0u, 4242u}) {
    user.choice = command;
    commands_.calls.clear();
    const unsigned focus = Shown()->focus_count;
    Fire(WM_CONTEXTMENU);
    EXPECT_TRUE(commands_.calls.empty());
    // With no choice, or one the icon does not know, the icon takes the focus back once.
    EXPECT_EQ(Shown()->focus_count, focus + 1);
  }
  EXPECT_EQ(log_.Messages().back(), "The user canceled.");
  // A canceled menu is logged last, at level 3.
  EXPECT_EQ(log_.Levels().back(), 3);
}

TEST_F(TaskbarIconTest, AMenuThatDoesNotLoadIsNotShown) {
  // Resources with no menu: the popup is never shown, but the focus is still taken back once and
  // the load failure is logged.
  Testing::TrayResources no_menu(false);
  TaskbarIcon icon(dispatch_, commands_);
  ScriptedUser user;
  Fire(WM_CONTEXTMENU);
  EXPECT_TRUE(user.shown.empty());
  EXPECT_EQ(Shown()->focus_count, 1u);
  EXPECT_TRUE(log_.Contains("couldn't load menu.  The specified resource name cannot be found"));
}

TEST_F(TaskbarIconTest, ABalloonHasItsTextTitleTimeAndIcon) {
  TaskbarIcon icon(dispatch_, commands_);
  // One code point that takes a surrogate pair, so the title is 62 + 2 = 64 UTF-16 units.
  const std::wstring smile = L"\U0001F600";  // two UTF-16 units
  icon.ShowBalloon(std::wstring(300, L'a'), std::wstring(62, L't') + smile, 10000, NIIF_USER,
                   nullptr);
  auto balloon = Shown()->balloon;
  ASSERT_TRUE(balloon.has_value());
  // 300 characters are cut to 255.
  EXPECT_EQ(balloon->text, std::wstring(255, L'a'));
  // Only 63 units fit in the title, and the pair is dropped whole rather than split, leaving the
  // 62 letters.
  EXPECT_EQ(balloon->title, std::wstring(62, L't'));  // the pair does not fit in 63
  EXPECT_EQ(balloon->timeout, 10000u);
  // A user balloon gets the large-icon flag, and the balloon shows icon 1000.
  EXPECT_EQ(balloon->info_flags, NIIF_USER | NIIF_LARGE_ICON);
  EXPECT_EQ(IconId(balloon->icon), 1000u);
  EXPECT_EQ(ShownIcon(), 1001u);  // the icon itself stays

  icon.ShowBalloon(L"photo \u00e9t\u00e9 \u590f.jpg", L"Too big", 10000, NIIF_WARNING, nullptr);
  balloon = Shown()->balloon;
  EXPECT_EQ(balloon->text, L"photo \u00e9t\u00e9 \u590f.jpg");
  EXPECT_EQ(balloon->info_flags, NIIF_WARNING);
  // A warning balloon has no icon of its own and no large-icon flag.
  EXPECT_EQ(balloon->icon, nullptr);

  // Before Windows 6 the balloon's icon goes in the record's icon field.
  Testing::TempEnvironment environment;
  // The variable sets the Windows version the icon sees; at 5.1 the large-icon flag is left out,
  // while the balloon still reports icon 1000 and the tray icon stays 1001.
  environment.Set("QUILLBEACON_WINDOWS_VERSION", "5.1.2600");
  icon.ShowBalloon(L"text", L"title", 10000, NIIF_USER, nullptr);
  balloon = Shown()->balloon;
  EXPECT_EQ(balloon->info_flags, NIIF_USER);
  EXPECT_EQ(IconId(balloon->icon), 1000u);
  EXPECT_EQ(ShownIcon(), 1001u);
}

TEST_F(TaskbarIconTest, ABalloonClickRunsItsFunctionUntilTheBalloonTimesOutOrIsReplaced) {
  TaskbarIcon icon(dispatch_, commands_);
  std::vector<std::string> clicks;
  icon.ShowBalloon(L"first", L"Quillbeacon", 10000, NIIF_USER, [&] { clicks.push_back("first"); });
  // A right click while the balloon is up leaves it be.
  ScriptedUser user;
  // The scripted user chooses 0, so the menu closes with nothing chosen and the balloon's function
  // is kept.
  Fire(WM_CONTEXTMENU);
  Fire(NIN_BALLOONUSERCLICK);
  Fire(NIN_BALLOONUSERCLICK);  // kept after a click
  EXPECT_THAT(clicks, ElementsAre("first", "first"));

  // A new balloon replaces the old function, so the next click runs only "second".
  icon.ShowBalloon(L"second", L"Quillbeacon", 10000, NIIF_USER,
                   [&] { clicks.push_back("second"); });
  Fire(NIN_BALLOONUSERCLICK);
  EXPECT_THAT(clicks, ElementsAre("first", "first", "second"));

  // After a time-out the function is dropped and a further click runs nothing.
  Fire(NIN_BALLOONTIMEOUT);
  Fire(NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks.size(), 3u);

  // A balloon given no function clears the one before it.
  icon.ShowBalloon(L"no action", L"Quillbeacon", 10000, NIIF_WARNING, nullptr);
  Fire(NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks.size(), 3u);
}

TEST_F(TaskbarIconTest, WithoutTheIconThereIsNoBalloon) {
  SetNotificationAreaRunning(false);
  TaskbarIcon icon(dispatch_, commands_);
  // With no icon added, ShowBalloon sends no modify call.
  const std::size_t modifies = Count(NIM_MODIFY);
  icon.ShowBalloon(L"text", L"title", 10000, NIIF_USER, nullptr);
  EXPECT_EQ(Count(NIM_MODIFY), modifies);
}

TEST_F(TaskbarIconTest, AnIconThatIsGoneForgetsItsMessages) {
  {
    TaskbarIcon icon(dispatch_, commands_);
    EXPECT_TRUE(Shown().has_value());
  }
  EXPECT_FALSE(Shown().has_value());
  // After the icon is destroyed, a taskbar announcement, a click and a minute of timers must
  // neither add it back nor run a command.
  SendMessageW(dispatch_.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  SendMessageW(dispatch_.window(), TaskbarIcon::kCallbackMessage, 1, NIN_SELECT);
  clock_.Advance(60s);
  PumpMessages();
  EXPECT_FALSE(Shown().has_value());
  EXPECT_TRUE(commands_.calls.empty());
}

// The program's own icons are the program's tray: each decodes to its 32 and 16 pixel images.
TEST(TaskbarIconResourcesTest, TheProgramsIconsAllDecode) {
  HRESMODULE module = LoadResourceModule(RESOURCES_FOLDER);
  ASSERT_NE(module, nullptr);
  // Ids 1000 to 1017, the eighteen icons the tests above show.
  for (UINT id = 1000; id <= 1017; ++id) {
    const HICON icon = LoadIconW(module, id);
    ASSERT_NE(icon, nullptr) << id;
    std::vector<std::pair<int, int>> sizes;
    for (const IconImage& image : GetIconImages(icon))
      sizes.emplace_back(image.width, image.height);
    // Each icon must hold exactly two images, 32 by 32 first and then 16 by 16.
    EXPECT_THAT(sizes, ElementsAre(std::pair(32, 32), std::pair(16, 16))) << id;
    DestroyIcon(icon);
  }
  FreeResourceModule(module);
}

// The user experience drives the icon from its entry points.
class UserExperienceTrayTest : public TaskbarIconTest {
 protected:
  UserExperience ux_;
};

TEST_F(UserExperienceTrayTest, TheIconFollowsTheEntryPoints) {
  ux_.OnAuthorizing();
  ux_.OnInternetDisconnected();
  // Authorizing while disconnected, so the icon starts with the signing-in image 1005, as in the
  // "signing in, offline" row of the table above.
  ux_.CreateTrayIcon(dispatch_);  // shows what it was told before
  EXPECT_EQ(ShownIcon(), 1005u);
  ux_.SetStatusTextFunction([] { return std::wstring(L"Uploading 2 photos"); });
  struct Row {
    const char* entry;
    std::function<void()> call;
    UINT icon;
  };
  // The rows act on one icon one after another, so each expected icon follows from the state left
  // by the rows before; OnAuthorized while still offline shows 1004.
  const Row rows[] = {
      {"OnAuthorized", [&] { ux_.OnAuthorized(); }, 1004},
      {"OnInternetConnected", [&] { ux_.OnInternetConnected(); }, 1002},
      {"OnUploadProgress", [&] { ux_.OnUploadProgress(L"guid", 2); }, 1007},
      {"OnBackingUp", [&] { ux_.OnBackingUp(); }, 1015},
      {"OnUploadsIdle", [&] { ux_.OnUploadsIdle(); }, 1002},
      {"OnLogout", [&] { ux_.OnLogout(); }, 1001},
  };
  for (const Row& row : rows) {
    row.call();
    EXPECT_EQ(ShownIcon(), row.icon) << row.entry;
  }
}

TEST_F(UserExperienceTrayTest, BalloonsForASentBundleAndAPhotoTooBig) {
  ux_.CreateTrayIcon(dispatch_);
  ux_.ShowBalloon(L"6f9619ff-8b86-4011-b42d-00c04fc964ff", L"Sent to Ann: \u00e9t\u00e9 \u590f");
  auto balloon = Shown()->balloon;
  ASSERT_TRUE(balloon.has_value());
  EXPECT_EQ(balloon->text, L"Sent to Ann: \u00e9t\u00e9 \u590f");
  EXPECT_EQ(balloon->title, L"Quillbeacon");
  EXPECT_EQ(balloon->timeout, 10000u);
  EXPECT_EQ(balloon->info_flags, NIIF_USER | NIIF_LARGE_ICON);
  // An in-process browser runtime, so the test can read which page the send window opens after the
  // balloon click.
  auto runtime = std::make_shared<InProcessBrowserRuntime>();
  BrowserInitialize(runtime);
  Fire(NIN_BALLOONUSERCLICK);
  ASSERT_NE(ux_.send_window(), nullptr);
  EXPECT_EQ(runtime->PageUrl(*ux_.send_window()->browser()),
            L"http://client/send_bundle.htm?mode=history");
  BrowserShutdown();

  // 30,000,000 bytes; the balloon's text is the last segment of the path and its title is fixed.
  ux_.ShowPhotoTooBig(L"file:///home/ann/Photos/\u00e9t\u00e9 \u590f.jpg", 30000000);
  balloon = Shown()->balloon;
  EXPECT_EQ(balloon->text, L"\u00e9t\u00e9 \u590f.jpg");
  EXPECT_EQ(balloon->title, L"The following file was not shared due to our 20MB limitation");
  EXPECT_EQ(balloon->info_flags, NIIF_WARNING);
}

TEST_F(UserExperienceTrayTest, ExitFromTheMenuEndsTheMessageLoop) {
  ux_.CreateTrayIcon(dispatch_);
  ScriptedUser user;
  user.choice = TaskbarIcon::kExit;
  Fire(WM_CONTEXTMENU);
  MSG message;
  bool quit = false;
  // Drains the queue until WM_QUIT appears; Exit should have posted it with an exit code of 0, as
  // 1215 checks.
  while (PeekMessageW(&message)) {
    if (message.message == WM_QUIT) {
      quit = true;
      break;
    }
    DispatchMessageW(&message);
  }
  EXPECT_TRUE(quit);
  EXPECT_EQ(message.wParam, 0u);
}

}  // namespace
}  // namespace Quillbeacon
