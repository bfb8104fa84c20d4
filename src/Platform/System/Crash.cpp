#include "Platform/System/Crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"
#include "Platform/Posix/PrivateFile.h"

namespace Quillbeacon::Platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// Set at install time, read by the handlers. The strings are never changed while a crash can
// read them.
struct CrashState {
  std::string report_path;
  std::string notice;
  std::function<void()> on_escaped_exception;
  // The kernel id of the thread that is writing the report; 0 until a crash starts.
  std::atomic<pid_t> crashing_thread{0};
};

CrashState& State() {
  static auto* state = new CrashState;  // never destroyed: a crash may come during exit
  return *state;
}

alignas(16) char alternate_stack[64 * 1024];

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

pid_t CurrentThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Async-signal-safe output: fixed buffers and write(2) only.
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : fd_(fd) {}

  ReportWriter& Text(const char* text) {
    Write(text, std::strlen(text));
    return *this;
  }
  ReportWriter& Decimal(unsigned long long value, int min_digits = 1) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || count < min_digits);
    char out[24];
    for (int i = 0; i < count; ++i)
      out[i] = digits[count - 1 - i];
    Write(out, static_cast<std::size_t>(count));
    return *this;
  }
  ReportWriter& Hexadecimal(std::uintptr_t value) {
    char out[2 + 2 * sizeof value];
    out[0] = '0';
    out[1] = 'x';
    for (std::size_t i = 0; i < 2 * sizeof value; ++i) {
      const unsigned nibble = (value >> (4 * (2 * sizeof value - 1 - i))) & 0xF;
      out[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
    }
    Write(out, sizeof out);
    return *this;
  }
  // UTC as "YYYY-MM-DDTHH:MM:SSZ", without gmtime (which is not async-signal-safe).
  ReportWriter& Time(long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long day_of_era = days - era * 146097;
    const long long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long month_index = (5 * day_of_year + 2) / 153;
    const long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const long long month = month_index < 10 ? month_index + 3 : month_index - 9;
    const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    Decimal(static_cast<unsigned long long>(year), 4).Text("-");
    Decimal(static_cast<unsigned long long>(month), 2).Text("-");
    Decimal(static_cast<unsigned long long>(day), 2).Text("T");
    Decimal(static_cast<unsigned long long>(rest / 3600), 2).Text(":");
    Decimal(static_cast<unsigned long long>(rest / 60 % 60), 2).Text(":");
    Decimal(static_cast<unsigned long long>(rest % 60), 2).Text("Z");
    return *this;
  }

 private:
  void Write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        return;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  int fd_;
};

// Writes the report; `reason` says what escaped on the terminate path. Async-signal-safe when
// `reason` is null. False when the file cannot be created.
bool WriteReport(int signal_number, const siginfo_t* info, const char* reason) {
  const CrashState& state = State();
  if (state.report_path.empty())
    return false;
  // Never through a link planted at the report's place: the link itself goes instead.
  FileDescriptor file = OpenPrivateFile(state.report_path.c_str(), O_WRONLY | O_TRUNC);
  if (!file && errno == ELOOP && ::unlink(state.report_path.c_str()) == 0)
    file = OpenPrivateFile(state.report_path.c_str(), O_WRONLY | O_TRUNC | O_EXCL);
  if (!file)
    return false;
  const int fd = file.get();
  ReportWriter report(fd);
  report.Text("Crash report\n");
  report.Text("Signal: ").Text(SignalName(signal_number)).Text(" (");
  report.Decimal(static_cast<unsigned>(signal_number)).Text(")\n");
  if (reason != nullptr)
    report.Text("Reason: ").Text(reason).Text("\n");
  // A fault the kernel raised names the address it could not use; one sent by a process does
  // not.
  if (info != nullptr && info->si_code > 0 && signal_number != SIGABRT)
    report.Text("Address: ")
        .Hexadecimal(reinterpret_cast<std::uintptr_t>(info->si_addr))
        .Text("\n");
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  report.Text("Time: ").Time(now.tv_sec).Text("\n");
  report.Text("Process: ").Decimal(static_cast<unsigned>(::getpid())).Text("\n");
  report.Text("Thread: ").Decimal(static_cast<unsigned>(CurrentThread())).Text("\n");
  report.Text("Stack trace:\n");
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, count, fd);
  return true;
}

// Claims the crash for this thread. When another thread crashes at the same time, this one
// waits (bounded) for it to end the process, so the first report is not overwritten; a crash
// inside the crash path itself goes straight to the default action.
bool ClaimCrash() {
  pid_t expected = 0;
  const pid_t self = CurrentThread();
  if (State().crashing_thread.compare_exchange_strong(expected, self))
    return true;
  if (expected != self) {
    for (int i = 0; i < 100; ++i) {
      timespec pause{0, 100'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  return false;
}

void RestoreDefault(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (ClaimCrash()) {
    WriteReport(signal_number, info, nullptr);
    const std::string& notice = State().notice;
    if (!notice.empty()) {
      [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
    }
  }
  // Pending until the handler returns, then delivered with the default action: the process
  // ends by this signal. A fault caused by an instruction faults again on return anyway.
  RestoreDefault(signal_number);
  ::raise(signal_number);
  errno = saved_errno;
}

std::string DescribeEscapedException() {
  const std::exception_ptr escaped = std::current_exception();
  if (!escaped)
    return "std::terminate without an exception";
  std::string type = "unknown type";
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
    type = status == 0 && name != nullptr ? name : info->name();
    std::free(name);
  }
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& exception) {
    return "escaped exception " + type + ": " + exception.what();
  } catch (...) {
    return "escaped exception " + type;
  }
}

[[noreturn]] void Abort() {
  RestoreDefault(SIGABRT);
  sigset_t abort_only;
  ::sigemptyset(&abort_only);
  ::sigaddset(&abort_only, SIGABRT);
  ::pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr);
  std::abort();
}

void OnTerminate() {
  if (!ClaimCrash())
    Abort();
  std::string reason;
  try {
    reason = DescribeEscapedException();
  } catch (...) {
    reason = "escaped exception";
  }
  const bool written = WriteReport(SIGABRT, nullptr, reason.c_str());
  try {
    if (!written)
      QB_LOG(1) << L"Couldn't create dump file.";
    FlushDebugLog();
  } catch (...) {
  }
  if (State().on_escaped_exception) {
    try {
      State().on_escaped_exception();
    } catch (...) {
    }
  }
  Abort();
}

void InstallAlternateStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
    return;  // somebody (a sanitizer) already gave this thread one
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
}

}  // namespace

void InstallCrashHandler(CrashHandlerSettings settings) {
  CrashState& state = State();
  state.report_path = settings.report_path.string();
  state.notice = std::move(settings.fatal_signal_notice);
  state.on_escaped_exception = std::move(settings.on_escaped_exception);

  // The first backtrace loads the unwinder, which allocates: do it now, not in a handler.
  void* frames[1];
  ::backtrace(frames, 1);

  InstallAlternateStack();
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (const int signal_number : kFatalSignals)
    ::sigaction(signal_number, &action, nullptr);
  std::set_terminate(OnTerminate);
}

int MessageBoxW(const void* /*owner*/, std::wstring_view text, std::wstring_view caption,
                std::uint32_t /*type*/) {
  QB_LOG(1) << L"Message box '" << caption << L"': " << text;
  const std::string line = ToUtf8Lenient(caption) + ": " + ToUtf8Lenient(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return IDOK;
}

}  // namespace Quillbeacon::Platform
