#pragma once
// The channel that carries window messages to a window of another process of the same user.
//
// A process shares a window class with ShareWindowClass (Windowing.h); its first window of that
// class then listens on a Unix stream socket "window-<class name>" in the runtime folder
// (Platform/Kernel), which is private to the user. The socket file goes with the window; a file
// left behind by a process that died is replaced by the next listener. Another process's
// FindWindowW finds the class through that file, and SendMessageW to the stand-in handle it gets
// sends one request on a fresh connection and waits, bounded, for the one answer.
//
// Both ends check that the other end runs as the same user (SO_PEERCRED); the listener also
// bounds what it reads (kCrossProcessDataLimit), how long a peer may take to send it
// (kCrossProcessFrameTimeout, well below the sender's bound) and how many connections it serves
// at once (kCrossProcessListenerThreads). It takes only registered messages whose name the
// receiving process has registered itself. A send to a window of the own process never comes
// here.
//
// Request: a fixed header, then the registered message's name (UTF-8) or nothing, then the
// data (the COPYDATASTRUCT's bytes) or nothing. The listener hands the message over only on the
// window's thread, as that thread takes it, and says so first with one byte
// (kCrossProcessTakenByte); when that byte cannot be written because the sender has given up,
// the message is dropped instead. Then comes the receiver's LRESULT as 8 bytes. A sender that
// gives up first shuts its reading side, which makes the byte fail atomically, and then looks
// whether the byte came before: so a send is reported failed only when the window never gets
// the message, and reported delivered when it did, answer or not.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {

// How long SendMessageW waits for a window of another process.
inline constexpr std::chrono::milliseconds kCrossProcessSendTimeout{10'000};
// The largest COPYDATASTRUCT a listener takes.
inline constexpr std::uint32_t kCrossProcessDataLimit = 16u << 20;
// The longest registered-message name, in UTF-8 bytes.
inline constexpr std::uint32_t kCrossProcessNameLimit = 1024;
// How long a connected peer may take to deliver its whole request.
inline constexpr std::chrono::milliseconds kCrossProcessFrameTimeout{2'000};
// How many connections one listening window serves at once.
inline constexpr int kCrossProcessListenerThreads = 4;
// The byte that tells the sender its message is being handed to the window.
inline constexpr char kCrossProcessTakenByte = 'T';

// The request's fixed header, in the machine's own byte order.
struct CrossProcessRequestHeader {
  static constexpr std::uint32_t kMagic = 0x32574251;  // "QBW2"
  std::uint32_t magic = kMagic;
  std::uint32_t message = 0;  // WM_COPYDATA, or 0 for a registered message carried by name
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;    // a registered message's lParam
  std::uint64_t dw_data = 0;  // WM_COPYDATA's dwData
  std::uint32_t name_size = 0;
  std::uint32_t data_size = 0;
};

// A request decoded from its bytes. `name` and `data` point into the bytes given.
struct CrossProcessRequest {
  enum class Status {
    kComplete,    // the bytes are exactly one well-formed request
    kIncomplete,  // a prefix of one: `needed` bytes in all, when the header is there
    kRefused,     // never a request: `refusal` says why
  };
  Status status = Status::kIncomplete;
  std::size_t needed = sizeof(CrossProcessRequestHeader);
  const wchar_t* refusal = nullptr;
  CrossProcessRequestHeader header;
  std::string_view name;
  std::string_view data;
};

// Decodes and checks one request; no state and no side effects. Refused: a wrong magic, a
// message other than WM_COPYDATA or 0, sizes over the limits, a name with WM_COPYDATA, no name,
// a name that is not UTF-8 or holds NUL, or data with a registered message, and bytes beyond
// the request.
CrossProcessRequest DecodeCrossProcessRequest(std::string_view bytes);

// Whether the process at the other end of a connected Unix socket runs as `user`. False for
// anything that is not such a socket.
bool IsPeerOfUser(int connection, uid_t user);

// The socket of a shared class in the runtime folder; empty when the folder is unusable.
std::filesystem::path GetClassSocketPath(const wchar_t* class_name);

namespace detail {

// Hooks of the in-process window layer.
void OnWindowCreated(HWND window, const std::wstring& class_name);
void OnWindowDestroyed(HWND window);
HWND FindRemoteWindow(const wchar_t* class_name);
bool IsRemoteWindow(HWND window);
std::wstring RemoteClassName(HWND window);
bool IsRemoteWindowAlive(HWND window);
// False with the last error set when the window did not get the message and never will. True
// once it did: `result` then holds its answer, or 0 with the last error ERROR_TIMEOUT (no answer
// in time) or ERROR_BROKEN_PIPE (the receiver ended before answering).
bool SendToRemoteWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                        std::chrono::milliseconds timeout, LRESULT& result);

// Provided by the in-process window layer.
HWND FindLocalWindow(const wchar_t* class_name);
// The name a registered message number was made from; empty for any other number.
std::wstring RegisteredMessageName(UINT message);
// The number this process registered for the name; 0 when it has not (nothing is registered).
UINT FindRegisteredMessage(const wchar_t* name);
// Sends to a window of this process as SendMessageW does, but on the window's thread first
// calls `take`; when it answers false, the procedure is not called and 0 is the answer.
// `taken` tells whether the procedure was called.
LRESULT SendMessageWhenTaken(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                             const std::function<bool()>& take, bool& taken);

}  // namespace detail

}  // namespace Quillbeacon::Platform
