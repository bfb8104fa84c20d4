// The notification-area icon on the desktop's area, a private session bus with a test watcher, a
// tray host and a notification server (FakeDesktop.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/DbusDaemon.h"
#include "Helpers/FakeDesktop.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "Platform/Shell/SessionNotifyArea.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/UserExperience/TaskbarIcon.h"
#include "TrayFixture.h"

namespace Quillbeacon {
namespace {

using namespace Platform;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Testing::FakeDesktop;
using Testing::PumpMessages;
using Testing::PumpUntil;
using ::testing::StartsWith;

// The entries as a host shows them: "<id> <label>", " (disabled)" after those that are, "-" for
// a separator.
std::vector<std::string> Shown(const std::vector<FakeDesktop::MenuEntry>& entries) {
  std::vector<std::string> shown;
  for (const FakeDesktop::MenuEntry& entry : entries) {
    if (entry.separator)
      shown.push_back("-");
    else
      shown.push_back(std::to_string(entry.id) + " " + entry.label +
                      (entry.enabled ? "" : " (disabled)"));
  }
  return shown;
}

std::size_t LinesContaining(const Testing::LogCapture& log, const std::string& text) {
  std::size_t count = 0;
  for (const std::string& message : log.Messages())
    count += message.find(text) != std::string::npos ? 1 : 0;
  return count;
}

class TaskbarIconBusTest : public ::testing::Test {
 protected:
  // Runs this thread's messages, where the item is served, until the desktop's answer comes.
  template <typename T>
  T Await(std::future<T> answer) {
    EXPECT_TRUE(PumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }
  void StartArea() {
    area_.emplace(bus_.address());
    ASSERT_TRUE(area_->connected());
  }
  // The icon shown: the id its fixture icon holds, from its first pixmap.
  std::uint32_t ShownIcon() {
    const FakeDesktop::Item item = Await(desktop_.ReadItem());
    return item.icon.empty() ? 0 : item.icon[0].first_pixel & 0xFFFFFF;
  }
  bool ItemGone() {
    return PumpUntil([&] { return !Await(desktop_.ItemPresent()); });
  }
  void Tick() {
    clock_.Advance(200ms);
    PumpMessages();
  }

  Testing::TempEnvironment environment_;
  Testing::LogCapture log_;
  Testing::ManualClock clock_;
  Testing::TrayResources resources_;
  Testing::DbusDaemon bus_;
  FakeDesktop desktop_{bus_.address()};
  Dispatch dispatch_;
  std::optional<SessionNotifyArea> area_;
  Testing::RecordingCommands commands_;
};

TEST_F(TaskbarIconBusTest, TheItemRegistersAndShowsEachStateOfTheTable) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  ASSERT_EQ(desktop_.registrations().size(), 1u);
  EXPECT_THAT(desktop_.registrations()[0], StartsWith("org.kde.StatusNotifierItem-"));
  icon.SetStatusTextSource([] { return std::wstring(L"Uploading 3 photos \u00e9t\u00e9"); });

  FakeDesktop::Item item = Await(desktop_.ReadItem());
  EXPECT_EQ(item.category, "ApplicationStatus");
  EXPECT_EQ(item.menu, "/MenuBar");
  EXPECT_FALSE(item.item_is_menu);
  ASSERT_EQ(item.icon.size(), 1u);
  EXPECT_EQ(item.icon[0].width, 2);
  EXPECT_EQ(item.icon[0].height, 2);

  struct Row {
    const char* state;
    std::function<void()> set;
    std::uint32_t icon;
    std::string tip;
  };
  const Row rows[] = {
      {"signed out", [] {}, 1001, "tip 5003"},
      {"signed out, offline", [&] { icon.SetOffline(); }, 1003, "tip 5002"},
      {"signing in", [&] { icon.SetSigningIn(); }, 1005, "tip 5006"},
      {"signed in", [&] { icon.SetSignedIn(); }, 1002, "tip 5004 \u00e9t\u00e9 \u5df2\u767b\u5f55"},
      {"signed in, offline",
       [&] {
         icon.SetSignedIn();
         icon.SetOffline();
       },
       1004, "tip 5005"},
      {"signed in, uploading",
       [&] {
         icon.SetSignedIn();
         icon.SetUploading();
       },
       1007, "Uploading 3 photos \u00e9t\u00e9"},
      {"signed in, backing up",
       [&] {
         icon.SetSignedIn();
         icon.SetBackingUp();
       },
       1015, "Uploading 3 photos \u00e9t\u00e9"},
  };
  for (const Row& row : rows) {
    icon.SetIdle();
    icon.SetOnline();
    icon.SetSignedOut();
    row.set();
    item = Await(desktop_.ReadItem());
    ASSERT_FALSE(item.icon.empty()) << row.state;
    EXPECT_EQ(item.icon[0].first_pixel, 0xFF000000u | row.icon) << row.state;
    EXPECT_EQ(item.tip, row.tip) << row.state;
    EXPECT_EQ(item.status, "Active") << row.state;
  }
  EXPECT_TRUE(PumpUntil([&] {
    const auto signals = desktop_.item_signals();
    return std::count(signals.begin(), signals.end(), "NewIcon") > 0 &&
           std::count(signals.begin(), signals.end(), "NewToolTip") > 0;
  }));
}

TEST_F(TaskbarIconBusTest, TheHostFollowsTheAnimationFrames) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  icon.SetUploading();
  std::vector<std::uint32_t> frames = {ShownIcon()};
  for (int i = 0; i < 8; ++i) {
    Tick();
    frames.push_back(ShownIcon());
  }
  EXPECT_THAT(frames, ElementsAre(1007u, 1008u, 1009u, 1010u, 1011u, 1012u, 1013u, 1014u, 1007u));
}

TEST_F(TaskbarIconBusTest, TheMenuOfEachStateAndItsCommands) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  const std::vector<std::string> signed_in_disabled = {"3001 Send photos... (disabled)",
                                                       "3002 History (disabled)",
                                                       "3003 Upload status (disabled)",
                                                       "3004 Sent photos (disabled)",
                                                       "-",
                                                       "3006 Settings... (disabled)",
                                                       "3005 About",
                                                       "3007 Support",
                                                       "-",
                                                       "3008 E_xit"};
  struct Row {
    const char* state;
    std::function<void()> set;
    std::vector<std::string> shown;
    std::vector<std::string> calls;  // on opening
  };
  const Row rows[] = {
      {"signed out",
       [] {},
       {"3000 _Sign in...", "-", "3005 About", "3007 Support", "-", "3008 E_xit"},
       {}},
      {"signed out, offline",
       [&] { icon.SetOffline(); },
       {"3005 About", "3007 Support", "-", "3008 E_xit"},
       {"CheckInternetNow"}},
      {"signing in", [&] { icon.SetSigningIn(); }, signed_in_disabled, {}},
      {"signed in",
       [&] { icon.SetSignedIn(); },
       {"3001 Send photos...", "3002 History", "3003 Upload status", "3004 Sent photos", "-",
        "3006 Settings...", "3005 About", "3007 Support", "-", "3008 E_xit"},
       {}},
  };
  for (const Row& row : rows) {
    icon.SetOnline();
    icon.SetSignedOut();
    row.set();
    commands_.calls.clear();
    EXPECT_THAT(Shown(Await(desktop_.OpenMenu(""))), ElementsAreArray(row.shown)) << row.state;
    EXPECT_EQ(commands_.calls, row.calls) << row.state;
    EXPECT_EQ(log_.Messages().back(), "The user canceled.") << row.state;
  }

  icon.SetOnline();
  icon.SetSignedOut();
  commands_.calls.clear();
  Await(desktop_.OpenMenu("_Sign in..."));
  EXPECT_THAT(commands_.calls, ElementsAre("ShowLogin"));
  icon.SetSignedIn();
  const std::pair<std::string, std::string> clicks[] = {
      {"Send photos...", "ShowSendWindow"}, {"History", "ShowHistory"},
      {"Upload status", "ShowStatus"},      {"Sent photos", "ShowSentPhotos"},
      {"Settings...", "ShowSettings"},      {"About", "ShowAbout"},
      {"Support", "ShowSupport"},           {"E_xit", "Exit"},
  };
  for (const auto& [label, call] : clicks) {
    commands_.calls.clear();
    Await(desktop_.OpenMenu(label));
    EXPECT_THAT(commands_.calls, ElementsAre(call)) << label;
  }
  EXPECT_TRUE(log_.Contains("Exiting - User Initiated"));
}

// A host that reads the menu before anybody opened it gets the menu of the icon's state; one
// that reports a click without an opening gets the command of the state's menu.
TEST_F(TaskbarIconBusTest, AHostThatDoesNotAnnounceTheMenuStillGetsItsCommands) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  const std::vector<std::string> shown = Shown(Await(desktop_.ReadMenu()));
  EXPECT_THAT(shown, Contains("3005 About"));
  EXPECT_THAT(shown, Contains("3002 History"));
  Await(desktop_.Click(3002));
  EXPECT_TRUE(
      PumpUntil([&] { return commands_.calls == std::vector<std::string>{"ShowHistory"}; }));
}

// A host that reads the layout outside an opening gets it built for the icon's state by then:
// it hears of a change, and of nothing when it reads an unchanged menu again (it reads the
// layout again whenever told, so news of no change would never end).
TEST_F(TaskbarIconBusTest, AHostThatReadsTheMenuAgainHearsOfChangesOnly) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  const auto updates = [&] {
    const std::vector<std::string> signals = desktop_.item_signals();
    return std::count(signals.begin(), signals.end(), "LayoutUpdated");
  };
  EXPECT_THAT(Shown(Await(desktop_.ReadMenu())), Contains("3001 Send photos..."));
  const auto before = updates();
  icon.SetSignedOut();
  Await(desktop_.ReadMenu());
  EXPECT_TRUE(PumpUntil([&] { return updates() > before; }));
  EXPECT_THAT(Shown(Await(desktop_.ReadMenu())), ElementsAre("3000 _Sign in...", "-", "3005 About",
                                                             "3007 Support", "-", "3008 E_xit"));
  const auto settled = updates();
  Await(desktop_.ReadMenu());
  PumpMessages();
  Await(desktop_.ReadItem());  // two round trips: whatever the item said has been read
  Await(desktop_.ReadItem());
  EXPECT_EQ(updates(), settled);
}

// xfce4-panel's habit: a menu closed with Escape says nothing, and the next opening asks
// AboutToShow again. Each opening shows the menu of the state the icon is in by then, and what
// an earlier menu offered can no longer be chosen.
TEST_F(TaskbarIconBusTest, ATrayThatSaysNothingOnEscapeGetsTheMenuOfTheStateAtEachOpening) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  constexpr auto kEscape = FakeDesktop::MenuHabit::kSilentOnEscape;
  // The program runs its messages inside the menu it tracks until the tray opens one again: the
  // tray's user acts from a thread of their own, and signs out through the loop.
  std::vector<std::string> signed_in;
  std::vector<std::string> signed_out;
  std::future<void> user = std::async(std::launch::async, [&] {
    signed_in = Shown(desktop_.OpenMenu("", kEscape).get());
    std::promise<void> changed;
    dispatch_.Post([&] {
      icon.SetSignedOut();
      changed.set_value();
    });
    changed.get_future().get();
    signed_out = Shown(desktop_.OpenMenu("", kEscape).get());
    desktop_.Click(TaskbarIcon::kSendPhotos).get();  // what the first menu offered
    desktop_.OpenMenu("_Sign in...", kEscape).get();
  });
  EXPECT_TRUE(PumpUntil([&] { return user.wait_for(0s) == std::future_status::ready; }));
  user.get();
  EXPECT_THAT(signed_in, Contains("3001 Send photos..."));
  EXPECT_THAT(signed_out, ElementsAre("3000 _Sign in...", "-", "3005 About", "3007 Support", "-",
                                      "3008 E_xit"));
  EXPECT_THAT(commands_.calls, ElementsAre("ShowLogin"));
}

// However often a host asks for the menu's items in one call, each is answered once: the
// answer stays small, and the bus keeps the program (an answer beyond its message limit would
// cost the connection).
TEST_F(TaskbarIconBusTest, AskingForTheItemsOverAndOverAnswersEachOnce) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  Await(desktop_.ReadMenu());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 250'000; ++i) {
    for (const std::int32_t id : {3005, 0, 3001, 4242})  // 4242: no such item
      ids.push_back(id);
  }
  EXPECT_THAT(Await(desktop_.GetGroupProperties(std::move(ids))), ElementsAre(3005, 0, 3001));
  EXPECT_TRUE(Await(desktop_.ItemPresent()));
  EXPECT_FALSE(log_.Contains("lost the session bus"));
}

TEST_F(TaskbarIconBusTest, TheIconComesBackWithTheSessionBus) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  icon.SetSignedIn();
  bus_.Stop();
  EXPECT_TRUE(
      PumpUntil([&] { return log_.Contains("The notification area lost the session bus"); }));
  EXPECT_FALSE(area_->connected());

  bus_.Start();
  FakeDesktop desktop(bus_.address());
  Await(desktop.StartWatcher());
  clock_.Advance(kReconnectDelay);
  EXPECT_TRUE(PumpUntil([&] { return desktop.registrations().size() == 1; }));
  const FakeDesktop::Item item = Await(desktop.ReadItem());
  ASSERT_FALSE(item.icon.empty());
  EXPECT_EQ(item.icon[0].first_pixel & 0xFFFFFF, 1002u);
  EXPECT_TRUE(log_.Contains("The notification area is on the session bus again."));
}

// Each try that finds no bus doubles the wait before the next.
TEST_F(TaskbarIconBusTest, TheSessionBusIsTriedAgainWithWaitsThatDouble) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  bus_.Stop();
  EXPECT_TRUE(
      PumpUntil([&] { return log_.Contains("The notification area lost the session bus"); }));
  clock_.Advance(kReconnectDelay);  // the first try
  PumpMessages();
  clock_.Advance(2 * kReconnectDelay);  // the second
  PumpMessages();
  EXPECT_FALSE(area_->connected());
  bus_.Start();
  clock_.Advance(4 * kReconnectDelay - 1ms);
  PumpMessages();
  EXPECT_FALSE(area_->connected());
  clock_.Advance(1ms);  // the third
  PumpMessages();
  EXPECT_TRUE(area_->connected());
  EXPECT_EQ(LinesContaining(log_, "The notification area lost the session bus"), 1u);
}

// Signals sent to the program alone by another peer, in the name of the bus or of the
// notification server, change nothing; the server's own still count.
TEST_F(TaskbarIconBusTest, SignalsFromAnyOtherPeerSpeakForNobody) {
  Await(desktop_.StartWatcher());
  Await(desktop_.StartNotifications(/*markup=*/false));
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  std::vector<std::string> clicks;
  icon.ShowBalloon(L"text", L"Quillbeacon", 10000, NIIF_USER, [&] { clicks.push_back("click"); });
  ASSERT_TRUE(PumpUntil([&] { return desktop_.notifications().size() == 1; }));
  const FakeDesktop::Notification shown = desktop_.notifications()[0];
  Await(desktop_.ReadItem());  // a round trip: the notification's id has been read

  FakeDesktop stranger(bus_.address());
  const std::string item = desktop_.registrations().at(0);
  Await(stranger.ForgeNotificationClick(item, shown.id));
  PumpMessages();
  EXPECT_TRUE(clicks.empty());
  Await(stranger.ForgeWatcherOwner(item, 50));
  PumpMessages();
  EXPECT_EQ(desktop_.registrations().size(), 1u);

  Await(desktop_.Click(shown));
  EXPECT_TRUE(PumpUntil([&] { return clicks.size() == 1; }));
}

// A notification server that answers nothing holds up its notices, not the program: the
// balloon's calls wait for their answers in the loop, a newer balloon takes the place of one
// that has not gone out, and the server is asked its capabilities once.
TEST_F(TaskbarIconBusTest, AHungNotificationServerHoldsUpOnlyItsOwnNotices) {
  Await(desktop_.StartWatcher());
  Await(desktop_.StartNotifications(/*markup=*/true));
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  desktop_.HoldNotifications();
  icon.ShowBalloon(L"first", L"Quillbeacon", 10000, NIIF_USER, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return desktop_.held_calls() == 1; }));  // the capabilities
  Await(desktop_.Activate(1, 2));
  EXPECT_TRUE(
      PumpUntil([&] { return commands_.calls == std::vector<std::string>{"OnTrayClick"}; }));
  icon.ShowBalloon(L"a <b> c", L"Quillbeacon", 10000, NIIF_USER, nullptr);
  EXPECT_EQ(desktop_.held_calls(), 1u);

  Await(desktop_.ReleaseNotifications());
  ASSERT_TRUE(PumpUntil([&] { return desktop_.notifications().size() == 1; }));
  EXPECT_EQ(desktop_.notifications()[0].body, "a &lt;b&gt; c");
  Await(desktop_.ReadItem());  // a round trip: the answer has been read
  icon.ShowBalloon(L"third", L"Quillbeacon", 10000, NIIF_USER, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return desktop_.notifications().size() == 2; }));
  EXPECT_EQ(desktop_.notifications()[1].replaces_id, desktop_.notifications()[0].id);
  EXPECT_EQ(desktop_.capability_requests(), 1u);
  EXPECT_FALSE(log_.Contains("Couldn't show a desktop notification"));
}

TEST_F(TaskbarIconBusTest, ActivatingTheItemIsAClick) {
  Await(desktop_.StartWatcher());
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  Await(desktop_.Activate(10, 20));
  EXPECT_TRUE(
      PumpUntil([&] { return commands_.calls == std::vector<std::string>{"OnTrayClick"}; }));
  icon.SetOffline();
  commands_.calls.clear();
  Await(desktop_.Activate(10, 20));
  EXPECT_TRUE(PumpUntil([&] {
    return commands_.calls == std::vector<std::string>{"CheckInternetNow", "OnTrayClick"};
  }));
}

TEST_F(TaskbarIconBusTest, BalloonsAreNotificationsWhoseClickAndExpiryReachTheIcon) {
  Await(desktop_.StartWatcher());
  Await(desktop_.StartNotifications(/*markup=*/true));
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  std::vector<std::string> clicks;
  icon.ShowBalloon(L"Sent: <b>\u00e9t\u00e9</b> & \u590f", L"Quillbeacon", 10000, NIIF_USER,
                   [&] { clicks.push_back("first"); });
  ASSERT_TRUE(PumpUntil([&] { return desktop_.notifications().size() == 1; }));
  const FakeDesktop::Notification first = desktop_.notifications()[0];
  EXPECT_EQ(first.summary, "Quillbeacon");
  EXPECT_EQ(first.body, "Sent: &lt;b&gt;\u00e9t\u00e9&lt;/b&gt; &amp; \u590f");
  EXPECT_THAT(first.actions, ElementsAre("default", "Open"));
  EXPECT_EQ(first.image_width, 2);  // icon 1000
  EXPECT_EQ(first.app_icon, "");
  EXPECT_EQ(first.timeout, 10000);
  EXPECT_EQ(first.replaces_id, 0u);

  // The click; the closing that follows it is no time-out: the function stays.
  Await(desktop_.Click(first));
  EXPECT_TRUE(PumpUntil([&] { return clicks.size() == 1; }));
  Await(desktop_.ReadItem());  // a round trip: the closing has been handled
  PumpMessages();
  SendMessageW(dispatch_.window(), TaskbarIcon::kCallbackMessage, 1, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks.size(), 2u);

  icon.ShowBalloon(L"second", L"Too big", 10000, NIIF_WARNING, [&] { clicks.push_back("second"); });
  icon.ShowBalloon(L"third", L"Quillbeacon", 10000, NIIF_USER, [&] { clicks.push_back("third"); });
  ASSERT_TRUE(PumpUntil([&] { return desktop_.notifications().size() == 3; }));
  const FakeDesktop::Notification second = desktop_.notifications()[1];
  const FakeDesktop::Notification third = desktop_.notifications()[2];
  EXPECT_EQ(second.replaces_id, 0u);
  EXPECT_EQ(second.app_icon, "dialog-warning");
  EXPECT_EQ(second.image_width, 0);
  EXPECT_EQ(third.replaces_id, second.id);  // a new balloon takes the old one's place

  // News of a notification that is no longer the balloon says nothing of the balloon.
  Await(desktop_.Close(first.id, 1));
  Await(desktop_.ReadItem());
  PumpMessages();
  SendMessageW(dispatch_.window(), TaskbarIcon::kCallbackMessage, 1, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks.back(), "third");

  // Expired: the function is dropped.
  Await(desktop_.Close(third.id, 1));
  Await(desktop_.ReadItem());
  PumpMessages();
  const std::size_t before = clicks.size();
  SendMessageW(dispatch_.window(), TaskbarIcon::kCallbackMessage, 1, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks.size(), before);

  // A balloon without text takes the one on show away.
  icon.ShowBalloon(L"fourth", L"Quillbeacon", 10000, NIIF_USER, nullptr);
  icon.ShowBalloon(L"", L"", 0, NIIF_NONE, nullptr);  // while the fourth's answer is to come
  ASSERT_TRUE(PumpUntil([&] { return desktop_.notifications().size() == 4; }));
  const std::uint32_t fourth = desktop_.notifications().back().id;
  EXPECT_TRUE(PumpUntil([&] { return desktop_.closed_by_program() == std::vector{fourth}; }));
}

// What the bus brings while the program waits for an answer is served when the wait is over,
// though the connection has nothing more to read by then.
TEST_F(TaskbarIconBusTest, AClickThatArrivesWhileABalloonIsShownIsServed) {
  Await(desktop_.StartWatcher());
  Await(desktop_.StartNotifications(/*markup=*/false));
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  desktop_.ActivateDuringNextNotify();
  icon.ShowBalloon(L"text", L"Quillbeacon", 10000, NIIF_USER, nullptr);
  EXPECT_TRUE(
      PumpUntil([&] { return commands_.calls == std::vector<std::string>{"OnTrayClick"}; }));
}

TEST_F(TaskbarIconBusTest, ABodyIsLeftAsItIsForAServerWithoutMarkup) {
  Await(desktop_.StartWatcher());
  Await(desktop_.StartNotifications(/*markup=*/false));
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  icon.ShowBalloon(L"a <b> & c.jpg", L"Quillbeacon", 10000, NIIF_USER, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return desktop_.notifications().size() == 1; }));
  EXPECT_EQ(desktop_.notifications()[0].body, "a <b> & c.jpg");
}

TEST_F(TaskbarIconBusTest, AWatcherThatAppearsLateOrComesBackGetsTheIcon) {
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  EXPECT_TRUE(desktop_.registrations().empty());
  EXPECT_TRUE(log_.Contains("Couldn't create taskbar icon because: "));
  icon.SetSignedIn();

  Await(desktop_.StartWatcher());  // "TaskbarCreated"
  EXPECT_TRUE(PumpUntil([&] { return desktop_.registrations().size() == 1; }));
  EXPECT_EQ(ShownIcon(), 1002u);

  // While no host shows it, the icon takes its changes.
  Await(desktop_.StopWatcher());
  clock_.Advance(30s);  // the retry was used at the first add
  PumpMessages();
  icon.SetOffline();
  Await(desktop_.StartWatcher());
  EXPECT_TRUE(PumpUntil([&] { return desktop_.registrations().size() == 2; }));
  EXPECT_EQ(ShownIcon(), 1004u);
  EXPECT_FALSE(log_.Contains("Couldn't update the taskbar icon"));
  EXPECT_NE(desktop_.registrations()[1], desktop_.registrations()[0]);  // a name of its own
  EXPECT_EQ(LinesContaining(log_,
                            "No notification area: nothing on the session bus shows status "
                            "icons (no org.kde.StatusNotifierWatcher)."),
            1u);
}

TEST_F(TaskbarIconBusTest, TheRetryAddsTheIconThatTheWatcherRefusedAtFirst) {
  Await(desktop_.StartWatcher());
  desktop_.RefuseNextRegistration();
  StartArea();
  TaskbarIcon icon(dispatch_, commands_);
  EXPECT_TRUE(desktop_.registrations().empty());
  EXPECT_TRUE(
      log_.Contains("No notification area: the status notifier watcher did not take the "
                    "icon: Refused for the test."));
  clock_.Advance(30s);
  PumpMessages();
  EXPECT_EQ(desktop_.registrations().size(), 1u);
  EXPECT_EQ(ShownIcon(), 1001u);
}

TEST_F(TaskbarIconBusTest, ARemovedIconLeavesTheHosts) {
  Await(desktop_.StartWatcher());
  StartArea();
  {
    TaskbarIcon icon(dispatch_, commands_);
    EXPECT_TRUE(Await(desktop_.ItemPresent()));
  }
  EXPECT_TRUE(ItemGone());
}

// No session bus: no icon, one line that says why, and the program goes on.
TEST_F(TaskbarIconBusTest, WithoutASessionBusTheProgramRunsOnWithoutAnIcon) {
  const Testing::TempFolder folder;
  for (const std::string& address : {std::string(), "unix:path=" + (folder / "no bus").string()}) {
    const std::size_t said = LinesContaining(log_, "No notification area: couldn't connect");
    const std::size_t failed = LinesContaining(log_, "Couldn't create taskbar icon because: ");
    SessionNotifyArea area(address);
    EXPECT_FALSE(area.connected());
    {
      TaskbarIcon icon(dispatch_, commands_);
      icon.SetSignedIn();
      icon.ShowBalloon(L"text", L"title", 10000, NIIF_USER, nullptr);
      for (int i = 0; i < 3; ++i) {
        clock_.Advance(30s);
        PumpMessages();
      }
    }
    EXPECT_EQ(LinesContaining(log_, "No notification area: couldn't connect"), said + 1);
    // At start and at the one retry.
    EXPECT_EQ(LinesContaining(log_, "Couldn't create taskbar icon because: "), failed + 2);
  }
}

}  // namespace
}  // namespace Quillbeacon
