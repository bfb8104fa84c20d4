/*
 * Tests the window channel between processes from both ends. A window of a shared class gets a
 * Unix socket at GetClassSocketPath; senders reach it with SendMessageW, SendMessageTimeoutW and
 * FindWindowW, or by writing raw request headers to that socket. ReceiverProcess starts the
 * companion receiver and reads its record file to see what arrived, LocalSharedWindow runs a
 * shared window on a thread of this process, and FakeListener plays the listener by hand. On the
 * wire shown here, the sender writes a header, a name and data, then reads one taken byte and an
 * 8-byte answer. The tests cover delivery, translation of message numbers, stale and live sockets,
 * refusals, stalled peers and the lock file.
 */
#include "Platform/Windowing/CrossProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "Helpers/BoundedWait.h"
#include "Helpers/CompanionReceiverRecord.h"
#include "Helpers/KernelChildProcess.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/TempFolder.h"
#include "Helpers/ThreadStartLimit.h"
#include "LibCommon/Unicode.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::ChildProcess;
using Testing::FromHex;
using Testing::WaitForLine;
using Testing::Words;

// The class whose window the companion receiver makes; once the receiver is ready, FindWindowW
// finds that window from this process.
constexpr const wchar_t* kClass = L"quillbeacon_service";

TEST(PeerCheckTest, OnlyTheSameUserIsAccepted) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(IsPeerOfUser(pair[0], ::geteuid()));
  EXPECT_FALSE(IsPeerOfUser(pair[0], ::geteuid() + 1));
  // The conditional keeps this uid different from this process's effective uid, so the check has
  // to fail.
  EXPECT_FALSE(IsPeerOfUser(pair[0], 65534 == ::geteuid() ? 0 : 65534));
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // A pipe end has no peer credentials to compare, so it is refused even for the right uid.
  EXPECT_FALSE(IsPeerOfUser(pipe_ends[0], ::geteuid()));  // not a socket
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// A receiver process with its record file; asked to end, then killed, at the end of the test.
class ReceiverProcess {
 public:
  // Starts the child in "hang" or "normal" mode and blocks until the record shows a line starting
  // with "ready "; if that line never comes, ready_ stays empty and ready() is false.
  ReceiverProcess(const std::filesystem::path& record, bool hang = false)
      : record_(record), child_({COMPANION_RECEIVER, record.string(), hang ? "hang" : "normal"}) {
    ready_ = WaitForLine(record_, "ready ");
  }
  // Only a receiver that was neither ended nor killed is killed here, so End's exit-code check is
  // not overridden.
  ~ReceiverProcess() {
    if (!ended_)
      child_.Kill(SIGKILL);
  }
  bool ready() const { return ready_.has_value(); }
  // The receiver's own numbers of "Quillbeacon-WM_EXIT" and "Test-Ping".
  UINT exit_number() const { return static_cast<UINT>(std::stoul(Words(*ready_).at(2))); }
  UINT ping_number() const { return static_cast<UINT>(std::stoul(Words(*ready_).at(3))); }
  // Sends "Quillbeacon-WM_EXIT" by name and waits for the end.
  void End(HWND window) {
    // Sent under this process's number for the name; the receiver answers 1 only if it resolves
    // the name to its own number.
    EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"), 0, 0), 1);
    // The child must exit with status 0 within kWaitLimit.
    EXPECT_EQ(child_.Wait(Testing::kWaitLimit), 0);
    ended_ = true;
  }
  void Kill() {
    child_.Kill(SIGKILL);
    ended_ = true;
  }

 private:
  std::filesystem::path record_;
  ChildProcess child_;
  std::optional<std::string> ready_;
  bool ended_ = false;
};

// environment_ is declared before record_, so the temporary home exists when record_ is built from
// it.
class CrossProcessTest : public ::testing::Test {
 protected:
  Testing::TempEnvironment environment_;
  std::filesystem::path record_ = environment_.home() / "record.txt";
};

TEST_F(CrossProcessTest, CopyDataArrivesByteForByteWithTheReceiversResult) {
  // No window of the class exists before the receiver starts, so the window found next can only be
  // the receiver's.
  ASSERT_EQ(FindWindowW(kClass, nullptr), nullptr);
  ReceiverProcess receiver(record_);
  ASSERT_TRUE(receiver.ready());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(GetClassName(window), kClass);

  // One MiB with the byte pattern i * 7, so a lost, repeated or shifted byte changes the hex the
  // receiver records.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  // Cases cover UTF-16 text with characters outside the BMP, an embedded NUL with CR, LF and 0xff,
  // empty data with kind 7, and the large buffer.
  const struct {
    std::uintptr_t kind;
    std::string bytes;
  } cases[] = {
      {0, ToUtf16Le(L"{\"url\":\"file:///tmp/\u00e9t\u00e9 \U0001F600.jpg\"}")},
      {1, std::string("a\0b\r\n\xff", 6)},
      {7, ""},
      {0, big},
  };
  std::size_t seen = 0;
  for (const auto& test : cases) {
    COPYDATASTRUCT copy;
    copy.dwData = test.kind;
    copy.cbData = static_cast<DWORD>(test.bytes.size());
    copy.lpData = test.bytes.data();
    // The expected answer is twice the size plus one: the six-byte case answers 13 and the empty
    // case 1.
    EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)),
              static_cast<LRESULT>(test.bytes.size()) * 2 + 1);
    // Synchronous: the line is there when the answer is.
    std::vector<std::string> lines;
    for (const std::string& line : Testing::ReadLines(record_)) {
      if (line.rfind("copydata ", 0) == 0)
        lines.push_back(line);
    }
    // Exactly one more copydata line per send: SendMessageW does not return until the receiver has
    // handled the message and written its line.
    ASSERT_EQ(lines.size(), ++seen);
    // The appended space lets the empty-data line split the same way as the others; it then has
    // only three words, so the missing hex word is compared as "".
    const std::vector<std::string> words = Words(lines.back() + " ");
    EXPECT_EQ(words.at(1), std::to_string(test.kind));
    EXPECT_EQ(words.at(2), std::to_string(test.bytes.size()));
    EXPECT_TRUE(FromHex(words.size() > 3 ? words[3] : "") == test.bytes);
  }

  // The socket file exists as long as the receiver's window does.
  const std::filesystem::path socket = GetClassSocketPath(kClass);
  EXPECT_TRUE(std::filesystem::exists(socket));
  receiver.End(window);
  ASSERT_TRUE(WaitForLine(record_, "end"));
  // The socket goes with the window.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
  // The last error is cleared first, so ERROR_INVALID_WINDOW_HANDLE can only come from this send
  // to the destroyed window.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Test-Ping"), 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(CrossProcessTest, RegisteredMessageArrivesAsTheReceiversNumber) {
  const UINT ping = RegisterWindowMessageW(L"Test-Ping");  // the first name here, not there
  ReceiverProcess receiver(record_);
  ASSERT_TRUE(receiver.ready());
  // The two numbers must differ, or the test could not show that the message travels by name.
  ASSERT_NE(ping, receiver.ping_number());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);

  // wparam 5 and lparam -3 must arrive unchanged; 77 is the receiver's answer to the ping.
  EXPECT_EQ(SendMessageW(window, ping, 5, -3), 77);
  const auto line = WaitForLine(record_, "ping ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ping " + std::to_string(receiver.ping_number()) + " 5 -3");

  // Numbers that mean nothing to another process do not travel.
  for (UINT message : {WM_USER + 1, WM_CLOSE, UINT{0xC000 + 500}}) {
    SetLastError(0);
    EXPECT_EQ(SendMessageW(window, message, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  receiver.End(window);
  // The exit line carries the receiver's own number for "Quillbeacon-WM_EXIT", not this process's
  // number.
  EXPECT_TRUE(WaitForLine(record_, "exit " + std::to_string(receiver.exit_number())));
}

// Keeps only the record lines that begin with "copydata ", in file order.
std::vector<std::string> CopyDataLines(const std::filesystem::path& record) {
  std::vector<std::string> lines;
  for (const std::string& line : Testing::ReadLines(record)) {
    if (line.rfind("copydata ", 0) == 0)
      lines.push_back(line);
  }
  return lines;
}

TEST_F(CrossProcessTest, ASendReportedFailedIsNeverDeliveredLater) {
  ReceiverProcess receiver(record_, /*hang=*/true);
  ASSERT_TRUE(receiver.ready());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);

  // Taken, and then the receiver hangs in it: delivered, though no answer came in time.
  const std::string first = "first";
  COPYDATASTRUCT copy{0, static_cast<DWORD>(first.size()), first.data()};
  LRESULT result = 42;
  // Long enough for a busy receiver to take it; it is never answered in time.
  const auto take_time = static_cast<UINT>(Testing::Scaled(2s).count());
  // A nonzero return with ERROR_TIMEOUT means the receiver took the message but did not answer in
  // time; result is then set to 0, not left at 42.
  EXPECT_NE(SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                                SMTO_ABORTIFHUNG, take_time, &result),
            0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 0);
  // The copydata line proves the receiver took the first message before the send returned.
  ASSERT_TRUE(WaitForLine(record_, "copydata "));
  // The send came back while the receiver still held the message: it did not wait for it.
  EXPECT_FALSE(WaitForLine(record_, "answered", 0ms));

  // The receiver is busy: this one is not taken in time, so the sender reports failure...
  const std::string second = "second";
  copy = {0, static_cast<DWORD>(second.size()), second.data()};
  result = 42;
  // A 300 ms limit while the receiver still hangs in "first": the second message is never taken,
  // so the send returns 0.
  EXPECT_EQ(SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                                SMTO_ABORTIFHUNG, 300, &result),
            0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 42);  // untouched

  // ...and once the receiver goes on, it must not get it after all.
  std::ofstream(record_.string() + ".release").put('\n');
  // The receiver answers the ping only once it is serving again, so nothing of "second" could
  // still be on its way when the lines are counted.
  EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Test-Ping"), 0, 0), 77);
  receiver.End(window);
  ASSERT_TRUE(WaitForLine(record_, "end"));
  const std::vector<std::string> lines = CopyDataLines(record_);
  // Only "first" was handled: the send reported as failed was dropped, not delivered late.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "copydata 0 5 6669727374");  // "first"
}

TEST_F(CrossProcessTest, StaleSocketOfADeadProcessIsReplaced) {
  const std::filesystem::path path = GetClassSocketPath(kClass);
  ASSERT_FALSE(path.empty());
  {
    // What a listener that died leaves behind: the file, and nobody listening.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so sun_path always ends in a
    // NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  // The leftover file alone does not make a window appear.
  EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);

  // The receiver can only become ready if it replaces the stale file with its own listening
  // socket.
  ReceiverProcess receiver(record_);
  ASSERT_TRUE(receiver.ready());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Test-Ping"), 1, 2), 77);
  receiver.End(window);
}

TEST_F(CrossProcessTest, SecondProcessDoesNotTakeALiveClass) {
  ReceiverProcess first(record_);
  ASSERT_TRUE(first.ready());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);
  // A window of the class here cannot take the socket; it stays a window of this process.
  EXPECT_TRUE(ShareWindowClass(kClass));
  RegisterClassW(kClass, 0);
  HWND local = CreateWindowExW(0, kClass, L"", WS_POPUP, nullptr, nullptr);
  ASSERT_NE(local, nullptr);
  // This process's own window is found before the receiver's window.
  EXPECT_EQ(FindWindowW(kClass, nullptr), local);  // this process's own window first
  // The receiver's window can still be reached while the local window exists.
  EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Test-Ping"), 0, 0), 77);
  DestroyWindow(local);
  // The first process's socket is still there and still its own.
  EXPECT_TRUE(std::filesystem::exists(GetClassSocketPath(kClass)));
  // With the local window gone, the lookup falls back to the receiver's window.
  EXPECT_EQ(FindWindowW(kClass, nullptr), window);
  first.End(window);
}

// A window of a shared class on a thread of this process, running its loop.
class LocalSharedWindow {
 public:
  explicit LocalSharedWindow(const wchar_t* class_name) {
    // Hands the window made on the thread to the constructor; the thread does not use made after
    // set_value, so it may go out of scope when the constructor returns.
    std::promise<HWND> made;
    thread_ = std::thread([&, class_name] {
      ShareWindowClass(class_name);
      RegisterClassW(class_name, 0);
      // The procedure keeps the pointer it was given and counts copies, answering 9; WM_CLOSE
      // posts a quit so the loop below ends and the thread can be joined.
      HWND window = CreateWindowExW(0, class_name, L"", WS_POPUP, nullptr,
                                    [this](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
                                      if (message == WM_COPYDATA) {
                                        seen_ = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
                                        ++copies_;
                                        return LRESULT{9};
                                      }
                                      if (message == WM_CLOSE)
                                        PostQuitMessage(0);
                                      return DefWindowProcW(self, message, wParam, lParam);
                                    });
      made.set_value(window);
      MSG message;
      // GetMessageW returns false on the quit posted for WM_CLOSE, which ends the thread.
      while (GetMessageW(&message))
        DispatchMessageW(&message);
    });
    // The watchdog bounds the wait for the thread to make its window.
    Testing::Watchdog watchdog("the shared window to be made");
    window_ = made.get_future().get();
  }
  ~LocalSharedWindow() {
    Testing::Watchdog watchdog("the shared window's thread to end");
    // WM_CLOSE is handled on the window's own thread, which ends its loop before join is called.
    SendMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND get() const { return window_; }
  const COPYDATASTRUCT* seen() const { return seen_; }
  int copies() const { return copies_; }

 private:
  HWND window_ = nullptr;
  // Atomic because the window's thread writes these and the test thread reads them.
  std::atomic<const COPYDATASTRUCT*> seen_{nullptr};
  std::atomic<int> copies_{0};
  std::thread thread_;
};

TEST_F(CrossProcessTest, SendToAWindowOfTheOwnProcessStaysInProcess) {
  const std::filesystem::path path = GetClassSocketPath(L"test_shared");
  {
    LocalSharedWindow window(L"test_shared");
    // Sharing the class made its socket file, even though the sender is in the same process.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(FindWindowW(L"test_shared", nullptr), window.get());
    const char bytes[] = "abc";
    COPYDATASTRUCT copy{3, 3, bytes};
    EXPECT_EQ(SendMessageW(window.get(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 9);
    EXPECT_EQ(window.seen(), &copy);  // the very record: nothing was copied through the socket
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // destroyed with the window
}

// Returns -1 when nobody accepts at the path. The 5 s receive limit keeps a silent listener from
// blocking a test forever.
int RawConnect(const std::filesystem::path& path) {
  int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(connection);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return connection;
}

// Writes a raw request to a class's socket; answers whether the window took it and answered.
bool RawRequest(const std::filesystem::path& path, const CrossProcessRequestHeader& header,
                const std::string& body) {
  const int connection = RawConnect(path);
  if (connection < 0)
    return false;
  ::send(connection, &header, sizeof header, MSG_NOSIGNAL);
  ::send(connection, body.data(), body.size(), MSG_NOSIGNAL);
  char taken = 0;
  std::int64_t answer = 0;
  // True only if a whole taken byte equal to kCrossProcessTakenByte and then a whole 8-byte answer
  // arrive; a refused request ends the connection, so a read returns short and && stops there.
  const bool answered = ::recv(connection, &taken, 1, MSG_WAITALL) == 1 &&
                        taken == kCrossProcessTakenByte &&
                        ::recv(connection, &answer, sizeof answer, MSG_WAITALL) == sizeof answer;
  ::close(connection);
  return answered;
}

// Only name_size is set; the caller passes the name itself as the body.
CrossProcessRequestHeader NamedRequest(const std::string& name) {
  CrossProcessRequestHeader header;
  header.name_size = static_cast<std::uint32_t>(name.size());
  return header;
}

TEST_F(CrossProcessTest, ListenerRefusesWhatIsTooBigOrMalformed) {
  LocalSharedWindow window(L"test_bounded");
  const std::filesystem::path path = GetClassSocketPath(L"test_bounded");

  CrossProcessRequestHeader good;
  good.message = WM_COPYDATA;
  good.data_size = 2;
  // data_size 2 matches the two bytes of "ok", so this is a well-formed request that the window
  // takes.
  EXPECT_TRUE(RawRequest(path, good, "ok"));
  EXPECT_EQ(window.copies(), 1);

  CrossProcessRequestHeader too_big = good;
  too_big.data_size = kCrossProcessDataLimit + 1;
  CrossProcessRequestHeader long_name;
  long_name.name_size = kCrossProcessNameLimit + 1;
  CrossProcessRequestHeader wrong_magic = good;
  wrong_magic.magic = 0;
  CrossProcessRequestHeader other_number = good;
  other_number.message = WM_USER + 1;
  // Each header is refused before the window sees it; the count stays at 1.
  for (const auto& header : {too_big, long_name, wrong_magic, other_number})
    EXPECT_FALSE(RawRequest(path, header, "ok"));
  EXPECT_EQ(window.copies(), 1);
}

TEST_F(CrossProcessTest, SharingTheClassOfAnExistingWindowSucceedsQuietly) {
  Testing::LogCapture log;
  RegisterClassW(L"test_existing", 0);
  HWND window = CreateWindowExW(0, L"test_existing", L"", WS_POPUP, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // Sharing after a window of the class exists still creates the socket and logs no failure.
  EXPECT_TRUE(ShareWindowClass(L"test_existing"));
  EXPECT_TRUE(std::filesystem::exists(GetClassSocketPath(L"test_existing")));
  EXPECT_FALSE(log.Contains("Couldn't share the window class"));
  DestroyWindow(window);
}

// A listener that cannot start all of its threads ends those that started and leaves no socket
// file; nothing of it stands in the way of a later try.
TEST_F(CrossProcessTest, AListenerWhoseThreadsCannotStartLeavesNothingBehind) {
  // Skipped where the thread-start cap cannot be applied.
  if (!Testing::ThreadStartLimit::Available())
    GTEST_SKIP() << "no address-space cap under a sanitizer";
  Testing::Watchdog watchdog("the listener that could not start");
  const wchar_t* const name = L"test_ünshared 共有";
  RegisterClassW(name, 0);
  HWND window = CreateWindowExW(0, name, L"", WS_POPUP, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  {
    Testing::LogCapture log;
    // Allows one thread start fewer than the listener needs, so sharing fails after some of its
    // threads have started.
    Testing::ThreadStartLimit limit(kCrossProcessListenerThreads - 1);
    EXPECT_FALSE(ShareWindowClass(name));
    // The failure reaches the caller as ERROR_NOT_ENOUGH_MEMORY, and a log line is written.
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(log.Contains("Couldn't share the window class"));
  }
  // Once the cap is lifted, no socket file is left from the failed attempt.
  EXPECT_FALSE(std::filesystem::exists(GetClassSocketPath(name)));

  // A second attempt without the cap succeeds, so the failed one left nothing in its way.
  EXPECT_TRUE(ShareWindowClass(name));
  EXPECT_TRUE(std::filesystem::exists(GetClassSocketPath(name)));
  DestroyWindow(window);
}

TEST_F(CrossProcessTest, OnlyNamesTheReceiverRegisteredAreTakenAndRefusalsAreLoggedSparingly) {
  // The manual clock drives the spacing of refusal log lines, so the test can step past it without
  // waiting.
  Testing::ManualClock clock;
  Testing::LogCapture log;
  LocalSharedWindow window(L"test_names");
  const std::filesystem::path path = GetClassSocketPath(L"test_names");
  // The listening window belongs to this process, so registering the name here is what makes it
  // known to the receiver.
  RegisterWindowMessageW(L"Test-Known");
  EXPECT_TRUE(RawRequest(path, NamedRequest("Test-Known"), "Test-Known"));

  const auto refusals = [&log] {
    std::vector<std::string> lines;
    for (const std::string& message : log.Messages()) {
      if (message.find("Refused a window message") != std::string::npos)
        lines.push_back(message);
    }
    return lines;
  };
  // Each new name would otherwise stay registered for the life of the receiver.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "Test-Unknown-" + std::to_string(i);
    EXPECT_FALSE(RawRequest(path, NamedRequest(name), name));
    // A refused name must not be registered as a side effect of the request.
    EXPECT_EQ(detail::FindRegisteredMessage(FromUtf8(name).c_str()), 0u) << name;
  }
  // Twenty refusals in a row produce a single log line.
  ASSERT_EQ(refusals().size(), 1u);
  EXPECT_NE(refusals()[0].find("a message name this process has not registered"),
            std::string::npos);

  // After 61 s the next refusal is logged again; it counts the 19 refusals after the first one
  // that were not logged.
  clock.Advance(61s);
  EXPECT_FALSE(RawRequest(path, NamedRequest("Test-Unknown-last"), "Test-Unknown-last"));
  ASSERT_EQ(refusals().size(), 2u);
  EXPECT_NE(refusals()[1].find("(and 19 more since the last such line)"), std::string::npos);
}

TEST_F(CrossProcessTest, ListenerDropsARequestWhoseSenderGaveUp) {
  LocalSharedWindow window(L"test_gave_up");
  const std::filesystem::path path = GetClassSocketPath(L"test_gave_up");
  CrossProcessRequestHeader header;
  header.message = WM_COPYDATA;
  header.data_size = 2;

  const int connection = RawConnect(path);
  ASSERT_GE(connection, 0);
  // What a sender that gives up does before it closes: after this it cannot be told that the
  // window took the message, so the window must not take it.
  ::shutdown(connection, SHUT_RD);
  ASSERT_EQ(::send(connection, &header, sizeof header, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof header));
  ASSERT_EQ(::send(connection, "ok", 2, MSG_NOSIGNAL), 2);
  // The listener closes the connection once it is done with the request.
  pollfd closed{connection, POLLHUP, 0};
  ASSERT_EQ(::poll(&closed, 1, 10'000), 1);
  EXPECT_TRUE(closed.revents & POLLHUP);
  ::close(connection);
  // The listener dropped the request, so the window never saw it.
  EXPECT_EQ(window.copies(), 0);

  // A normal request on a new connection still reaches the window afterwards.
  EXPECT_TRUE(RawRequest(path, header, "ok"));
  EXPECT_EQ(window.copies(), 1);
}

// A listener played by the test, speaking the wire by hand so that it can stall or end at any
// point of a send.
class FakeListener {
 public:
  // Binds a socket at the class's socket path and listens with a backlog of 16; bound_ is false if
  // either step fails.
  explicit FakeListener(const wchar_t* class_name) : path_(GetClassSocketPath(class_name)) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(socket_, 16) == 0;
  }
  // Unlinking the path removes the class's socket file, so nothing of the fake is left for later
  // tests.
  ~FakeListener() {
    ::close(socket_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next connection that brings a whole request; those that only look are skipped.
  int AcceptRequest() {
    for (;;) {
      pollfd incoming{socket_, POLLIN, 0};
      // Gives up with -1 if no connection arrives within 10 s.
      if (::poll(&incoming, 1, 10'000) != 1)
        return -1;
      const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0)
        return -1;
      timeval limit{10, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string frame(sizeof(CrossProcessRequestHeader), '\0');
      // A connection that closes before a whole header is skipped, and the next one is accepted.
      if (::recv(connection, frame.data(), frame.size(), MSG_WAITALL) !=
          static_cast<ssize_t>(frame.size())) {
        ::close(connection);
        continue;
      }
      const CrossProcessRequest request = DecodeCrossProcessRequest(frame);
      // Decoding the header alone is enough to learn needed, the header plus the name and data
      // sizes: for the 6-byte "bundle" that is the header size plus 6.
      frame.resize(request.needed);
      const std::size_t rest = frame.size() - sizeof(CrossProcessRequestHeader);
      if (rest > 0 && ::recv(connection, frame.data() + sizeof(CrossProcessRequestHeader), rest,
                             MSG_WAITALL) != static_cast<ssize_t>(rest)) {
        ::close(connection);
        // A connection whose body comes up short ends the wait with -1 instead of being skipped.
        return -1;
      }
      return connection;
    }
  }

 private:
  std::filesystem::path path_;
  int socket_ = -1;
  bool bound_ = false;
};

TEST_F(CrossProcessTest, SenderReportsDeliveredExactlyWhenTheWindowTookTheMessage) {
  FakeListener fake(L"test_fake");
  ASSERT_TRUE(fake.bound());
  // No window of this class exists in this process, so the handle found here comes from the fake's
  // socket.
  HWND window = FindWindowW(L"test_fake", nullptr);
  ASSERT_NE(window, nullptr);

  enum class Stop {
    kEndBeforeTaking,
    kStallBeforeTaking,
    kEndAfterTaking,
    kStallAfterTaking,
    kAnswer
  };
  // delivered is true exactly when the taken byte was sent; result stays 42 when nothing was
  // taken, becomes 0 when the message was taken but not answered, and 1234 when it was answered.
  const struct {
    Stop stop;
    UINT timeout_ms;
    bool delivered;
    LRESULT result;
    DWORD error;
  } cases[] = {
      {Stop::kEndBeforeTaking, 10'000, false, 42, ERROR_BROKEN_PIPE},
      {Stop::kStallBeforeTaking, 300, false, 42, ERROR_TIMEOUT},
      {Stop::kEndAfterTaking, 10'000, true, 0, ERROR_BROKEN_PIPE},
      {Stop::kStallAfterTaking, 300, true, 0, ERROR_TIMEOUT},
      {Stop::kAnswer, 10'000, true, 1234, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.stop));
    // The send runs on another thread because this thread has to play the listener.
    auto sending = std::async(std::launch::async, [&] {
      const std::string bytes = "bundle";
      COPYDATASTRUCT copy{0, static_cast<DWORD>(bytes.size()), bytes.data()};
      LRESULT result = 42;
      SetLastError(0);
      const LRESULT sent =
          SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL,
                              test.timeout_ms, &result);
      // The last error is read on the sending thread, where the send set it.
      return std::make_tuple(sent != 0, result, GetLastError());
    });
    const int connection = fake.AcceptRequest();
    ASSERT_GE(connection, 0);
    const std::int64_t answer = 1234;
    switch (test.stop) {
      case Stop::kEndBeforeTaking:
        break;
      case Stop::kStallBeforeTaking:
        // The fake waits for the sender to time out before acting, so the sender is already gone
        // when the taken byte is sent.
        ASSERT_TRUE(Testing::ReadyWithin(sending));
        // The sender has given up: telling it now that the window takes the message fails.
        EXPECT_EQ(::send(connection, &kCrossProcessTakenByte, 1, MSG_NOSIGNAL), -1);
        break;
      case Stop::kEndAfterTaking:
        ::send(connection, &kCrossProcessTakenByte, 1, MSG_NOSIGNAL);
        break;
      case Stop::kStallAfterTaking:
        ::send(connection, &kCrossProcessTakenByte, 1, MSG_NOSIGNAL);
        // Here the taken byte goes out first, and then the fake waits for the sender's timeout.
        ASSERT_TRUE(Testing::ReadyWithin(sending));
        break;
      case Stop::kAnswer:
        ::send(connection, &kCrossProcessTakenByte, 1, MSG_NOSIGNAL);
        ::send(connection, &answer, sizeof answer, MSG_NOSIGNAL);
        break;
    }
    ::close(connection);
    ASSERT_TRUE(Testing::ReadyWithin(sending));
    const auto [delivered, result, error] = sending.get();
    EXPECT_EQ(delivered, test.delivered);
    EXPECT_EQ(result, test.result);
    // Only cases that expect an error check it; the answered case leaves the last error unchecked.
    if (test.error != 0) {
      EXPECT_EQ(error, test.error);
    }
  }
}

TEST_F(CrossProcessTest, StalledPeersDoNotMakeOtherSendsFail) {
  ReceiverProcess receiver(record_);
  ASSERT_TRUE(receiver.ready());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);

  // More half-sent requests than the listener serves at once, each left hanging.
  std::vector<int> stalled;
  // kCrossProcessListenerThreads + 1 connections, each with half a header, outnumber what the
  // listener serves at once.
  for (int i = 0; i <= kCrossProcessListenerThreads; ++i) {
    const int connection = RawConnect(GetClassSocketPath(kClass));
    ASSERT_GE(connection, 0);
    CrossProcessRequestHeader header;
    ::send(connection, &header, sizeof header / 2, MSG_NOSIGNAL);
    stalled.push_back(connection);
  }
  // Within the sender's own bound.
  EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Test-Ping"), 1, 2), 77);
  for (int connection : stalled)
    ::close(connection);
  receiver.End(window);
}

TEST_F(CrossProcessTest, LiveListenerWithAFullBacklogIsNotTakenForStale) {
  const std::filesystem::path path = GetClassSocketPath(L"test_busy");
  const int live = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(live, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 fills after a few nonblocking connects; EAGAIN marks it full, and any other
  // error leaves full false and fails the assert.
  ASSERT_EQ(::listen(live, 0), 0);
  std::vector<int> waiting;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      waiting.push_back(connection);
      continue;
    }
    full = errno == EAGAIN;
    ::close(connection);
  }
  ASSERT_TRUE(full);
  struct stat before;
  // The inode is recorded so any later replacement of the file would show up.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // Sharing must not treat a connect refused for a full backlog as a dead listener.
  ASSERT_TRUE(ShareWindowClass(L"test_busy"));
  RegisterClassW(L"test_busy", 0);
  HWND local = CreateWindowExW(0, L"test_busy", L"", WS_POPUP, nullptr, nullptr);
  ASSERT_NE(local, nullptr);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // still the live listener's socket
  // The live listener can still accept a waiting connection, so nothing took its place.
  const int accepted = ::accept4(live, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);

  DestroyWindow(local);
  // Destroying the local window does not remove the live listener's file.
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(accepted);
  for (int connection : waiting)
    ::close(connection);
  ::close(live);
}

// Whether /proc/locks shows a process waiting for a lock on the file with this inode.
bool SomeoneWaitsForLock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  // Lines containing "->" are waiters in /proc/locks, and the file field holds major:minor:inode,
  // so ":<inode> " matches that file.
  const std::string wanted = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(wanted) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(CrossProcessTest, WaitingForTheLockFileDoesNotHoldUpOtherWindows) {
  if (!std::ifstream("/proc/locks"))
    GTEST_SKIP() << "no /proc/locks here";
  const std::string lock_path = GetClassSocketPath(L"test_locked").string() + ".lock";
  // Another process setting up a listener for the class holds the lock file.
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct stat identity;
  ASSERT_EQ(::fstat(held, &identity), 0);

  // This thread blocks in sharing its class until the lock is released.
  std::thread creator([] {
    ShareWindowClass(L"test_locked");
    RegisterClassW(L"test_locked", 0);
    HWND window = CreateWindowExW(0, L"test_locked", L"", WS_POPUP, nullptr, nullptr);
    DestroyWindow(window);
  });
  // True once /proc/locks shows the creator waiting on this file's inode.
  const bool waiting = Testing::Eventually([&] { return SomeoneWaitsForLock(identity.st_ino); });

  RegisterClassW(L"test_plain", 0);
  // A window of an unrelated class is made on another thread while the creator still waits for the
  // lock.
  auto other = std::async(std::launch::async, [] {
    HWND window = CreateWindowExW(0, L"test_plain", L"", WS_POPUP, nullptr, nullptr);
    const bool alive = window != nullptr && IsWindow(window);
    DestroyWindow(window);
    return alive;
  });
  // Checked before the lock is released, so a prompt result cannot come from the release.
  const bool prompt = Testing::ReadyWithin(other);
  ::flock(held, LOCK_UN);
  ::close(held);
  creator.join();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(other.get());
}

}  // namespace
}  // namespace Quillbeacon::Platform
