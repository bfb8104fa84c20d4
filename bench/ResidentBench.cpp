// The main program as it sits in the background: started in a scratch home, timed from the
// spawn until it signals its ready event, then left idle while its memory and the times its
// threads are woken are read from /proc, the program's own and those of the program with every
// process it started (the browser of its pages among them). SIGTERM ends each run, as the end of
// the session does.
//
//   ResidentBench PROGRAM [--vs ANCHOR] [--warm] [runs [idle_seconds]]
//                                    default 5 runs idle for 60 s each; prints each run and the
//                                    min/median/max
//
// With --vs, each run is paired with a run of ANCHOR (bin/ReadyAnchor: a program that does
// nothing but load the libraries PROGRAM loads at start), timed from its spawn to its exit; which
// of the two goes first alternates, and the ratio is taken pair by pair. Each run starts in a
// new home (the first start ever, which makes the program's files); with --warm, every run starts
// in one home that an unmeasured start made first, as every later start does.
//
// Target: ready within 1.3x of the anchor. Nobody is signed in in its home, so the program
// opens its sign-in window and the browser runs through the idle time: the figures of a
// signed-in program with no window open, which should sleep, are IdleBench's.
// The ready time is read by looking at the event every quarter of a millisecond (a wait on it looks
// every 5 ms, which would add a few milliseconds to a figure of some tens). Build without
// sanitizers for figures worth reading.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Kernel/Kernel.h"
#include "Platform/Posix/Spawn.h"
#include "Spread.h"
#include "TreePss.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Quillbeacon::Bench::ContextSwitches;
using Quillbeacon::Bench::StatusField;

// Context switches of every thread: each one a time a thread went to sleep or was put off.
long Switches(int pid) {
  long total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    total += ContextSwitches(task.path() / "status");
  }
  return total;
}

// The same of the process and every process below it.
long TreeSwitches(int pid) {
  long total = 0;
  for (const int process : Quillbeacon::Bench::TreeProcesses(pid))
    total += Switches(process);
  return total;
}

struct Run {
  double ready_ms = -1;
  double rss_mib = 0;        // the program's own
  double wakeups_per_s = 0;  // the program's own
  int threads = 0;
  double tree_pss_mib = 0;  // the program with its children
  double tree_wakeups_per_s = 0;
  int processes = 0;
};

// Whether the event was set before the deadline, looked at every quarter of a millisecond.
bool WaitUntilSet(Quillbeacon::Platform::HANDLE event, Clock::time_point deadline) {
  using namespace Quillbeacon::Platform;
  while (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  return true;
}

fs::path MakeHome() {
  char pattern[] = "/tmp/quillbeacon-resident-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    std::abort();
  return pattern;
}

// One start in `root`, a home of its own.
Run RunOnce(const char* program, int idle_seconds, const fs::path& root) {
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("QUILLBEACON_REGISTRY_DIR", (root / "registry").c_str(), 1);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);

  using namespace Quillbeacon::Platform;
  HANDLE ready = CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady");
  Run run;
  SpawnOptions options;
  options.program = fs::absolute(program).string();
  const auto start = Clock::now();
  const pid_t pid = Spawn(options);
  if (pid < 0) {
    std::perror(program);
    std::exit(1);
  }
  if (ready != nullptr && WaitUntilSet(ready, start + std::chrono::seconds(20))) {
    run.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up work settle
    const fs::path status = "/proc/" + std::to_string(pid) + "/status";
    const long before = Switches(pid);
    const long tree_before = TreeSwitches(pid);
    // A timer of a minute or more would slip through a few seconds' look.
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    run.wakeups_per_s = static_cast<double>(Switches(pid) - before) / idle_seconds;
    run.tree_wakeups_per_s = static_cast<double>(TreeSwitches(pid) - tree_before) / idle_seconds;
    run.rss_mib = static_cast<double>(StatusField(status, "VmRSS")) / 1024.0;
    run.threads = static_cast<int>(StatusField(status, "Threads"));
    run.tree_pss_mib = static_cast<double>(Quillbeacon::Bench::TreePss(pid)) / 1024.0;
    run.processes = static_cast<int>(Quillbeacon::Bench::TreeProcesses(pid).size());
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  WaitForChild(pid, status);
  if (ready != nullptr)
    CloseHandle(ready);
  return run;
}

// From the spawn of a program that needs no home to its exit.
double AnchorMs(const char* program) {
  using namespace Quillbeacon::Platform;
  SpawnOptions options;
  options.program = fs::absolute(program).string();
  const auto start = Clock::now();
  const pid_t pid = Spawn(options);
  if (pid < 0) {
    std::perror(program);
    std::exit(1);
  }
  int status = 0;
  WaitForChild(pid, status);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The machine's load average over the last minute, which the figures are read beside.
void PrintLoad(const char* when) {
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1)
    std::printf("load average %s: %.1f\n", when, load[0]);
}

void PrintSpread(const char* name, const std::vector<double>& values, const char* unit) {
  using namespace Quillbeacon::Bench;
  if (values.empty())
    return;
  std::printf("%s min/median/max: %s%s\n", name, Slashed(SpreadOf(values)).c_str(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args;
  const char* anchor = nullptr;
  bool warm = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--vs" && i + 1 < argc)
      anchor = argv[++i];
    else if (std::string(argv[i]) == "--warm")
      warm = true;
    else
      args.push_back(argv[i]);
  }
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: ResidentBench PROGRAM [--vs ANCHOR] [--warm] [runs [idle_seconds]]\n");
    return 2;
  }
  const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1])) : 5;
  const int idle_seconds = args.size() > 2 ? std::max(1, std::atoi(args[2])) : 60;
  std::vector<double> ready, anchors, ratios, rss, wakeups, tree_pss, tree_wakeups;
  PrintLoad("at the start");
  std::error_code ignored;
  const fs::path warm_home = warm ? MakeHome() : fs::path();
  if (warm)
    RunOnce(args[0], 1, warm_home);
  for (int i = 0; i < runs; ++i) {
    double anchor_ms = 0;
    if (anchor != nullptr && i % 2 == 0)
      anchor_ms = AnchorMs(anchor);
    const fs::path home = warm ? warm_home : MakeHome();
    const Run run = RunOnce(args[0], idle_seconds, home);
    if (!warm)
      fs::remove_all(home, ignored);
    if (anchor != nullptr && i % 2 == 1)
      anchor_ms = AnchorMs(anchor);
    std::printf(
        "run %d: ready %.1f ms; with its children: %d processes, idle PSS %.1f MiB, %.1f "
        "wake-ups/s; its own: idle RSS %.1f MiB, %.1f wake-ups/s, %d threads",
        i + 1, run.ready_ms, run.processes, run.tree_pss_mib, run.tree_wakeups_per_s, run.rss_mib,
        run.wakeups_per_s, run.threads);
    if (anchor != nullptr) {
      std::printf(", anchor %.1f ms", anchor_ms);
      anchors.push_back(anchor_ms);
      ratios.push_back(run.ready_ms / anchor_ms);
    }
    std::printf("\n");
    ready.push_back(run.ready_ms);
    rss.push_back(run.rss_mib);
    wakeups.push_back(run.wakeups_per_s);
    tree_pss.push_back(run.tree_pss_mib);
    tree_wakeups.push_back(run.tree_wakeups_per_s);
  }
  if (warm)
    fs::remove_all(warm_home, ignored);
  PrintLoad("at the end");
  PrintSpread("ready", ready, " ms");
  PrintSpread("anchor", anchors, " ms");
  PrintSpread("ready/anchor", ratios, " x");
  PrintSpread("idle PSS with its children", tree_pss, " MiB");
  PrintSpread("wake-ups with its children", tree_wakeups, "/s");
  PrintSpread("its own idle RSS", rss, " MiB");
  PrintSpread("its own wake-ups", wakeups, "/s");
  return 0;
}
