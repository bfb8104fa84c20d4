// The main program as it sits in the background: started in a scratch home, timed from the
// spawn until it signals its ready event, then left idle while its resident memory and the
// times its threads are woken are read from /proc. SIGTERM ends each run, as the end of the
// session does.
//
//   ResidentBench PROGRAM [runs [idle_seconds]]
//                                    default 5 runs idle for 60 s each; prints each run and the
//                                    medians
//
// Targets: ready in under 60 ms on a quiet machine, idle RSS under 20 MiB, no wake-ups while
// idle. The ready time is read by polling the event, so it is a few milliseconds late at most.
// Build without sanitizers for figures worth reading.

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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The value of a "Name:   123 kB" line of a /proc status file, or 0.
long StatusField(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

// Context switches of every thread: each one a time a thread went to sleep or was put off.
long Switches(pid_t pid) {
  long total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    total += StatusField(task.path() / "status", "voluntary_ctxt_switches");
    total += StatusField(task.path() / "status", "nonvoluntary_ctxt_switches");
  }
  return total;
}

struct Run {
  double ready_ms = -1;
  double rss_mib = 0;
  double wakeups_per_s = 0;
  int threads = 0;
};

Run RunOnce(const char* program, int idle_seconds) {
  char pattern[] = "/tmp/quillbeacon-resident-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    std::abort();
  const fs::path root = pattern;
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
  if (ready != nullptr && WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0) {
    run.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up work settle
    const fs::path status = "/proc/" + std::to_string(pid) + "/status";
    const long before = Switches(pid);
    // A timer of a minute or more would slip through a few seconds' look.
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    run.wakeups_per_s = static_cast<double>(Switches(pid) - before) / idle_seconds;
    run.rss_mib = static_cast<double>(StatusField(status, "VmRSS")) / 1024.0;
    run.threads = static_cast<int>(StatusField(status, "Threads"));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  WaitForChild(pid, status);
  if (ready != nullptr)
    CloseHandle(ready);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ResidentBench PROGRAM [runs [idle_seconds]]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int idle_seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 60;
  std::vector<double> ready, rss, wakeups;
  for (int i = 0; i < runs; ++i) {
    const Run run = RunOnce(argv[1], idle_seconds);
    std::printf("run %d: ready %.1f ms, idle RSS %.1f MiB, %.1f wake-ups/s, %d threads\n", i + 1,
                run.ready_ms, run.rss_mib, run.wakeups_per_s, run.threads);
    ready.push_back(run.ready_ms);
    rss.push_back(run.rss_mib);
    wakeups.push_back(run.wakeups_per_s);
  }
  std::printf("median: ready %.1f ms, idle RSS %.1f MiB, %.1f wake-ups/s\n", Median(ready),
              Median(rss), Median(wakeups));
  return 0;
}
