// The main program idle in the background: signed in against the local service, no window
// open, nothing to send. Each run starts it in a scratch home whose user has seen the tour
// already (an unmeasured first start signed in once), waits until it has signed in and every
// process it started has ended or settled, then counts the times the threads of the program and
// of every process below it are woken (context switches from /proc/<pid>/task/*/status) over
// the window, and reads their PSS together at its end. Settled means the start's own work is
// done: the one-shot tasks of the start have run (the first maintenance, a minute after the
// start, is the last) and no process runs below the program. SIGTERM ends each run.
//
//   IdleBench PROGRAM LOCAL_SERVICE [--seconds N] [--runs R] [--settle S]
//       default 60 s, 3 runs, at most 120 s of settling (the start's first maintenance, a
//       minute in, included); prints each run, the threads that woke most, and min/median/max
//
// PROGRAM and LOCAL_SERVICE are bin/Quillbeacon and bin/LocalService of one build; the bench
// runs the program from a folder of its own beside bin (links to bin's files and the
// service.ini that points at the local service), with credentials in a registry of the run's
// own (bin/reg), so no file of the build and none of the user's is touched. It needs no
// display: without one the page engine would run headless, and idle it does not run at all.
//
// Target: 0 wake-ups a second and under 30 MiB of PSS for the whole tree.

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Posix/Spawn.h"
#include "Spread.h"
#include "TreePss.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Quillbeacon::Platform::Spawn;
using Quillbeacon::Platform::SpawnOptions;
using Quillbeacon::Platform::WaitForChild;

constexpr const char* kEmail = "idle@quillbeacon.test";
constexpr const char* kToken = "idle-token";

using Quillbeacon::Bench::ContextSwitches;

std::string ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Context switches per thread of the tree, by "pid/tid", with a name to show.
struct Thread {
  std::string name;
  long switches = 0;
};
std::map<std::string, Thread> TreeThreads(pid_t root) {
  std::map<std::string, Thread> threads;
  for (const int pid : Quillbeacon::Bench::TreeProcesses(root)) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::string program = ReadLine("/proc/" + std::to_string(pid) + "/comm");
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
      Thread thread;
      thread.name = program + "/" + ReadLine(task.path() / "comm");
      thread.switches = ContextSwitches(task.path() / "status");
      threads[std::to_string(pid) + "/" + task.path().filename().string()] = thread;
    }
  }
  return threads;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("port");
    std::exit(1);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

pid_t Start(const fs::path& program, std::vector<std::string> arguments, const fs::path& log) {
  SpawnOptions options;
  options.program = program.string();
  options.arguments = std::move(arguments);
  std::FILE* out = std::fopen(log.c_str(), "a");
  if (out != nullptr)
    options.stdout_fd = options.stderr_fd = ::fileno(out);
  const pid_t pid = Spawn(options);
  if (out != nullptr)
    std::fclose(out);
  if (pid < 0) {
    std::perror(program.c_str());
    std::exit(1);
  }
  return pid;
}

void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  WaitForChild(pid, status);
}

// How many times the text occurs in the file.
int Occurrences(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  const std::string content = all.str();
  int count = 0;
  for (std::size_t at = content.find(text); at != std::string::npos;
       at = content.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

bool FileHas(const fs::path& file, const std::string& text) {
  return Occurrences(file, text) > 0;
}

// Waits (bounded) until the condition holds.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds bound) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Run {
  double wakeups_per_s = -1;
  double pss_mib = 0;
  std::size_t processes = 0;
  std::vector<std::pair<long, std::string>> busiest;  // switches, thread
};

struct Setup {
  fs::path bin;
  fs::path local_service;
  fs::path root;  // the run's home, the program's folder and the service's store
  int seconds = 60;
  int settle = 120;
};

Run RunOnce(const Setup& setup) {
  const fs::path home = setup.root / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("QUILLBEACON_REGISTRY_DIR", (home / "registry").c_str(), 1);
  ::setenv("no_proxy", "*", 1);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);

  // The program's own folder: bin's files, and the service it is pointed at.
  const fs::path folder = setup.root / "bin";
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(setup.bin)) {
    const fs::path target = folder / entry.path().filename();
    std::error_code error;
    if (entry.path().filename() == "service.ini" || fs::exists(target))
      continue;
    if (entry.is_directory())
      fs::create_directory_symlink(entry.path(), target, error);
    else
      fs::create_hard_link(entry.path(), target, error);
    if (error)
      fs::copy(entry.path(), target, fs::copy_options::recursive, error);
  }
  const int port = FreePort();
  std::ofstream(folder / "service.ini") << "127.0.0.1 " << port << " clear\n";
  const fs::path output = setup.root / "output.log";
  // The local service takes its account's token from its environment.
  ::setenv("QUILLBEACON_LOCAL_TOKEN", kToken, 1);
  const pid_t service = Start(setup.local_service,
                              {"--port", std::to_string(port), "--email", kEmail, "--store",
                               (setup.root / "received").string()},
                              output);
  for (const char* value : {"Email", "Cookie"}) {
    const pid_t reg = Start(folder / "reg",
                            {"add", "HKCU\\Software\\Quillbeacon", "/v", value, "/t", "REG_SZ",
                             "/d", std::string(value) == "Email" ? kEmail : kToken, "/f"},
                            output);
    int status = 0;
    WaitForChild(reg, status);
  }

  const fs::path log = home / ".local/share/Quillbeacon/Quillbeacon.log";
  const fs::path program = folder / "Quillbeacon";
  Run run;
  // The first start signs in and shows the tour once; every later start opens no window.
  {
    const pid_t first = Start(program, {}, output);
    const bool signed_in =
        WaitFor([&] { return FileHas(log, "Signed in."); }, std::chrono::seconds(60));
    Stop(first);
    if (!signed_in) {
      std::fprintf(stderr, "the program did not sign in; see %s\n", output.c_str());
      Stop(service);
      return run;
    }
  }
  std::error_code ignored;
  fs::remove(log, ignored);
  const pid_t pid = Start(program, {}, output);
  if (WaitFor([&] { return FileHas(log, "Signed in."); }, std::chrono::seconds(60))) {
    // Settled (or the bound): the start's last work done (the first maintenance, half a
    // minute after the start, which then sleeps for hours) and nothing below the program any
    // more; then a second more.
    WaitFor(
        [&] {
          // Scheduled once at the start, and again once it has run.
          return Occurrences(log, "Scheduling maintenance in") >= 2 &&
                 Quillbeacon::Bench::TreeProcesses(pid).size() <= 1;
        },
        std::chrono::seconds(setup.settle));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto before = TreeThreads(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(setup.seconds));
    const auto after = TreeThreads(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long total = 0;
    for (const auto& [id, thread] : after) {
      auto earlier = before.find(id);
      const long woke = thread.switches - (earlier != before.end() ? earlier->second.switches : 0);
      total += woke;
      if (woke > 0)
        run.busiest.push_back({woke, thread.name});
    }
    std::sort(run.busiest.rbegin(), run.busiest.rend());
    run.wakeups_per_s = static_cast<double>(total) / seconds;
    run.pss_mib = static_cast<double>(Quillbeacon::Bench::TreePss(pid)) / 1024.0;
    run.processes = Quillbeacon::Bench::TreeProcesses(pid).size();
  } else {
    std::fprintf(stderr, "the program did not sign in; see %s\n", output.c_str());
  }
  Stop(pid);
  Stop(service);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  Setup setup;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc)
      setup.seconds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--settle" && i + 1 < argc)
      setup.settle = std::max(0, std::atoi(argv[++i]));
    else
      args.push_back(arg);
  }
  if (args.size() != 2) {
    std::fprintf(stderr,
                 "usage: IdleBench PROGRAM LOCAL_SERVICE [--seconds N] [--runs R] [--settle S]\n");
    return 2;
  }
  const fs::path program = fs::absolute(args[0]);
  setup.bin = program.parent_path();
  setup.local_service = fs::absolute(args[1]);
  const char* display = std::getenv("DISPLAY");
  std::printf("idle for %d s, %s display, load average %s\n", setup.seconds,
              display != nullptr && *display ? "with a" : "without",
              ReadLine("/proc/loadavg").c_str());
  std::vector<double> wakeups, pss;
  bool failed = false;
  for (int i = 0; i < runs; ++i) {
    // Beside bin, so that its files can be linked rather than copied.
    std::string pattern = (setup.bin.parent_path() / "idle-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    setup.root = pattern;
    const Run run = RunOnce(setup);
    std::error_code ignored;
    fs::remove_all(setup.root, ignored);
    if (run.wakeups_per_s < 0) {
      failed = true;
      continue;
    }
    std::printf("run %d: %.2f wake-ups/s, PSS %.1f MiB, %zu process(es)\n", i + 1,
                run.wakeups_per_s, run.pss_mib, run.processes);
    for (std::size_t t = 0; t < run.busiest.size() && t < 5; ++t) {
      std::printf("  %ld wake-ups: %s\n", run.busiest[t].first, run.busiest[t].second.c_str());
    }
    wakeups.push_back(run.wakeups_per_s);
    pss.push_back(run.pss_mib);
  }
  using namespace Quillbeacon::Bench;
  if (!wakeups.empty()) {
    std::printf("wake-ups min/median/max: %s /s\n", Slashed(SpreadOf(wakeups)).c_str());
    std::printf("PSS min/median/max: %s MiB\n", Slashed(SpreadOf(pss)).c_str());
  }
  std::printf("load average %s\n", ReadLine("/proc/loadavg").c_str());
  return failed ? 1 : 0;
}
