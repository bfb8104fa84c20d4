#include "Platform/Windowing/CrossProcess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "LibCommon/Unicode.h"
#include "Platform/Windowing/Windowing.h"
#include "support/BoundedWait.h"
#include "support/CompanionReceiverRecord.h"
#include "support/KernelChildProcess.h"
#include "support/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::ChildProcess;
using Testing::FromHex;
using Testing::WaitForLine;
using Testing::Words;

constexpr const wchar_t* kClass = L"quillbeacon_service";

TEST(PeerCheckTest, OnlyTheSameUserIsAccepted) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(IsPeerOfUser(pair[0], ::geteuid()));
  EXPECT_FALSE(IsPeerOfUser(pair[0], ::geteuid() + 1));
  EXPECT_FALSE(IsPeerOfUser(pair[0], 65534 == ::geteuid() ? 0 : 65534));
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(IsPeerOfUser(pipe_ends[0], ::geteuid()));  // not a socket
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// A receiver process with its record file; asked to end, then killed, at the end of the test.
class ReceiverProcess {
 public:
  ReceiverProcess(const std::filesystem::path& record, bool hang = false)
      : record_(record), child_({COMPANION_RECEIVER, record.string(), hang ? "hang" : "normal"}) {
    ready_ = WaitForLine(record_, "ready ");
  }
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
    EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"), 0, 0), 1);
    EXPECT_EQ(child_.Wait(10s), 0);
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

class CrossProcessTest : public ::testing::Test {
 protected:
  Testing::TempEnvironment environment_;
  std::filesystem::path record_ = environment_.home() / "record.txt";
};

TEST_F(CrossProcessTest, CopyDataArrivesByteForByteWithTheReceiversResult) {
  ASSERT_EQ(FindWindowW(kClass, nullptr), nullptr);
  ReceiverProcess receiver(record_);
  ASSERT_TRUE(receiver.ready());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(GetClassName(window), kClass);

  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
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
    EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)),
              static_cast<LRESULT>(test.bytes.size()) * 2 + 1);
    // Synchronous: the line is there when the answer is.
    std::vector<std::string> lines;
    for (const std::string& line : Testing::ReadLines(record_)) {
      if (line.rfind("copydata ", 0) == 0)
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), ++seen);
    const std::vector<std::string> words = Words(lines.back() + " ");
    EXPECT_EQ(words.at(1), std::to_string(test.kind));
    EXPECT_EQ(words.at(2), std::to_string(test.bytes.size()));
    EXPECT_TRUE(FromHex(words.size() > 3 ? words[3] : "") == test.bytes);
  }

  const std::filesystem::path socket = GetClassSocketPath(kClass);
  EXPECT_TRUE(std::filesystem::exists(socket));
  receiver.End(window);
  ASSERT_TRUE(WaitForLine(record_, "end"));
  // The socket goes with the window.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);
  SetLastError(0);
  EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Test-Ping"), 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(CrossProcessTest, RegisteredMessageArrivesAsTheReceiversNumber) {
  const UINT ping = RegisterWindowMessageW(L"Test-Ping");  // the first name here, not there
  ReceiverProcess receiver(record_);
  ASSERT_TRUE(receiver.ready());
  ASSERT_NE(ping, receiver.ping_number());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);

  EXPECT_EQ(SendMessageW(window, ping, 5, -3), 77);
  const auto line = WaitForLine(record_, "ping ", 1s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "ping " + std::to_string(receiver.ping_number()) + " 5 -3");

  // Numbers that mean nothing to another process do not travel.
  for (UINT message : {WM_USER + 1, WM_CLOSE, UINT{0xC000 + 500}}) {
    SetLastError(0);
    EXPECT_EQ(SendMessageW(window, message, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  receiver.End(window);
  EXPECT_TRUE(WaitForLine(record_, "exit " + std::to_string(receiver.exit_number()), 1s));
}

TEST_F(CrossProcessTest, HungReceiverMakesTheSenderGiveUpWithinTheBound) {
  ReceiverProcess receiver(record_, /*hang=*/true);
  ASSERT_TRUE(receiver.ready());
  HWND window = FindWindowW(kClass, nullptr);
  ASSERT_NE(window, nullptr);

  const std::string bytes = "stuck";
  COPYDATASTRUCT copy{0, static_cast<DWORD>(bytes.size()), bytes.data()};
  LRESULT result = 42;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                                SMTO_ABORTIFHUNG, 300, &result),
            0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(result, 42);                               // untouched
  EXPECT_TRUE(WaitForLine(record_, "copydata ", 1s));  // it did arrive; no answer came
  receiver.Kill();
}

TEST_F(CrossProcessTest, StaleSocketOfADeadProcessIsReplaced) {
  const std::filesystem::path path = GetClassSocketPath(kClass);
  ASSERT_FALSE(path.empty());
  {
    // What a listener that died leaves behind: the file, and nobody listening.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(FindWindowW(kClass, nullptr), nullptr);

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
  EXPECT_EQ(FindWindowW(kClass, nullptr), local);  // this process's own window first
  EXPECT_EQ(SendMessageW(window, RegisterWindowMessageW(L"Test-Ping"), 0, 0), 77);
  DestroyWindow(local);
  // The first process's socket is still there and still its own.
  EXPECT_TRUE(std::filesystem::exists(GetClassSocketPath(kClass)));
  EXPECT_EQ(FindWindowW(kClass, nullptr), window);
  first.End(window);
}

// A window of a shared class on a thread of this process, running its loop.
class LocalSharedWindow {
 public:
  explicit LocalSharedWindow(const wchar_t* class_name) {
    std::promise<HWND> made;
    thread_ = std::thread([&, class_name] {
      ShareWindowClass(class_name);
      RegisterClassW(class_name, 0);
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
      while (GetMessageW(&message))
        DispatchMessageW(&message);
    });
    Testing::Watchdog watchdog("the shared window to be made");
    window_ = made.get_future().get();
  }
  ~LocalSharedWindow() {
    Testing::Watchdog watchdog("the shared window's thread to end");
    SendMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND get() const { return window_; }
  const COPYDATASTRUCT* seen() const { return seen_; }
  int copies() const { return copies_; }

 private:
  HWND window_ = nullptr;
  std::atomic<const COPYDATASTRUCT*> seen_{nullptr};
  std::atomic<int> copies_{0};
  std::thread thread_;
};

TEST_F(CrossProcessTest, SendToAWindowOfTheOwnProcessStaysInProcess) {
  const std::filesystem::path path = GetClassSocketPath(L"test_shared");
  {
    LocalSharedWindow window(L"test_shared");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(FindWindowW(L"test_shared", nullptr), window.get());
    const char bytes[] = "abc";
    COPYDATASTRUCT copy{3, 3, bytes};
    EXPECT_EQ(SendMessageW(window.get(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 9);
    EXPECT_EQ(window.seen(), &copy);  // the very record: nothing was copied through the socket
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // destroyed with the window
}

// Writes a raw request to a class's socket; answers whether any answer came.
bool RawRequest(const std::filesystem::path& path, const CrossProcessRequestHeader& header,
                const std::string& body) {
  int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(connection);
    return false;
  }
  timeval limit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(connection, &header, sizeof header, MSG_NOSIGNAL);
  ::send(connection, body.data(), body.size(), MSG_NOSIGNAL);
  std::int64_t answer = 0;
  const bool answered = ::recv(connection, &answer, sizeof answer, MSG_WAITALL) == sizeof answer;
  ::close(connection);
  return answered;
}

TEST_F(CrossProcessTest, ListenerRefusesWhatIsTooBigOrMalformed) {
  LocalSharedWindow window(L"test_bounded");
  const std::filesystem::path path = GetClassSocketPath(L"test_bounded");

  CrossProcessRequestHeader good;
  good.message = WM_COPYDATA;
  good.data_size = 2;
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
  for (const auto& header : {too_big, long_name, wrong_magic, other_number})
    EXPECT_FALSE(RawRequest(path, header, "ok"));
  EXPECT_EQ(window.copies(), 1);
}

}  // namespace
}  // namespace Quillbeacon::Platform
