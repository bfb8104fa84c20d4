#pragma once
// The crash path: what Windows does with an unhandled exception (the top-level filter and its
// minidump) and the fatal message box. Linux has no minidump; a crash writes a short report
// instead: the signal, the time, the faulting thread and its stack trace. It holds no memory
// contents, so no secret held in memory can end up in it.
//
// Two ways into it:
// - a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). The handler runs on the thread
//   that faulted and does only async-signal-safe work: everything it needs is prepared at
//   install time, it allocates nothing and takes no lock (so the debug log is not flushed
//   there; its level-1 lines are flushed as they are written anyway).
// - an exception that escapes a thread (std::terminate). That path writes the report with the
//   exception's type and text, flushes the debug log and runs the program's last words.
// Either way the process then ends by the signal with its default action (SIGABRT for an
// escaped exception), so a parent sees how it died.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Quillbeacon::Platform {

struct CrashHandlerSettings {
  // Where the report goes; each crash replaces the previous report.
  std::filesystem::path report_path;
  // Run after the report is written when an exception escaped: the program's own log lines and
  // fatal box. Not run for a fatal signal, where nothing that locks or allocates may run.
  std::function<void()> on_escaped_exception;
  // Written unchanged to standard error after a fatal signal (UTF-8): what the fatal box would
  // say, for the one path that cannot show it.
  std::string fatal_signal_notice;
};

// Installs the crash path for the whole process. Call it once, early, before other threads
// start; a later call replaces the settings. The installing thread also gets an alternate
// signal stack, so a stack overflow there still writes its report.
void InstallCrashHandler(CrashHandlerSettings settings);

// The message box, as a model: a process that is about to end has no desktop to show a box on,
// so the caption and text go to the debug log (level 1) and to standard error. Answers IDOK.
inline constexpr std::uint32_t MB_OK = 0x00000000;
inline constexpr int IDOK = 1;
int MessageBoxW(const void* owner, std::wstring_view text, std::wstring_view caption,
                std::uint32_t type);

}  // namespace Quillbeacon::Platform
