// A stand-in for the main program's receiving side, for tests of the companion channel: shares
// a "quillbeacon_service" window with the user's other processes, sets the ready event, and
// writes what reaches the window to a record file, one line each, until "Quillbeacon-WM_EXIT".
//
//   CompanionReceiver [record file [hang | unready | refuse]]
//
// Without a record file it writes "received.txt" beside itself (how a sender that starts it
// by path finds it). With "hang" it stays in every WM_COPYDATA, before answering, until a file
// named like the record file plus ".release" exists (for at most a minute, scaled like the
// tests' waits), then records "answered". With "unready" it never sets the ready event (the
// test sets it when it wants the receiver to look ready). With "refuse" it answers every
// WM_COPYDATA 1, as a main program that cannot take the data.
//
// Lines: "ready <pid> <number of Quillbeacon-WM_EXIT> <number of Test-Ping>",
// "copydata <dwData> <cbData> <bytes in hex>" (answered 2 * cbData + 1), "answered",
// "ping <number> <wParam> <lParam>" (answered 77), "exit <number>", "end".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Helpers/FolderWatch.h"
#include "Helpers/WaitScale.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/System/MachineFacts.h"
#include "Platform/Windowing/Windowing.h"

using namespace Quillbeacon::Platform;

namespace {

std::filesystem::path record_file;

void Record(const std::string& line) {
  std::ofstream out(record_file, std::ios::app);
  out << line << '\n';
}

std::string Hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  record_file = argc > 1
                    ? std::filesystem::path(argv[1])
                    : std::filesystem::path(GetProcessImagePath()).parent_path() / "received.txt";
  const bool hang = argc > 2 && std::string(argv[2]) == "hang";
  const bool unready = argc > 2 && std::string(argv[2]) == "unready";
  const bool refuse = argc > 2 && std::string(argv[2]) == "refuse";

  // Numbers this process would not share with the sender by chance.
  for (const wchar_t* name : {L"Test-Padding-1", L"Test-Padding-2", L"Test-Padding-3"})
    RegisterWindowMessageW(name);
  const UINT exit_message = RegisterWindowMessageW(L"Quillbeacon-WM_EXIT");
  const UINT ping_message = RegisterWindowMessageW(L"Test-Ping");

  ShareWindowClass(L"quillbeacon_service");
  RegisterClassW(L"quillbeacon_service", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS);
  HWND window = CreateWindowExW(
      0, L"quillbeacon_service", L"", WS_POPUP, nullptr,
      [&](HWND self, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_COPYDATA) {
          const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
          Record("copydata " + std::to_string(copy->dwData) + " " + std::to_string(copy->cbData) +
                 " " + Hex(copy->lpData, copy->cbData));
          if (hang) {
            const auto release = std::filesystem::path(record_file.string() + ".release");
            Quillbeacon::Testing::AppearsWithin(
                release, Quillbeacon::Testing::Scaled(std::chrono::minutes(1)));
            Record("answered");
          }
          return refuse ? 1 : static_cast<LRESULT>(copy->cbData) * 2 + 1;
        }
        if (message == ping_message) {
          Record("ping " + std::to_string(message) + " " + std::to_string(wParam) + " " +
                 std::to_string(lParam));
          return 77;
        }
        if (message == exit_message) {
          Record("exit " + std::to_string(message));
          PostQuitMessage(0);
          return 1;
        }
        return DefWindowProcW(self, message, wParam, lParam);
      });
  if (window == nullptr)
    return 2;

  HANDLE ready = CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady");
  Record("ready " + std::to_string(::getpid()) + " " + std::to_string(exit_message) + " " +
         std::to_string(ping_message));
  if (ready != nullptr && !unready)
    SetEvent(ready);

  MSG message;
  while (GetMessageW(&message))
    DispatchMessageW(&message);

  if (ready != nullptr) {
    ResetEvent(ready);
    CloseHandle(ready);
  }
  DestroyWindow(window);
  Record("end");
  return 0;
}
