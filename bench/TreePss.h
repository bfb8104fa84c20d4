#pragma once
// The memory of a process tree for the benchmarks: PSS in kB of the process and every process
// below it, read from /proc; and its peak, sampled through a run.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace Quillbeacon::Bench {

inline long TreePss(int root) {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  long total = 0;
  for (const auto& [pid, ppid] : parent) {
    int at = pid;
    while (at > 1 && at != root)
      at = parent.count(at) ? parent[at] : 0;
    if (at != root)
      continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        total += value;
        break;
      }
      std::getline(rollup, unit);
    }
  }
  return total;
}

// The peak PSS of a process tree, sampled every 50 ms on a thread of its own.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] { Run(); }) {}
  ~PeakSampler() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }
  // Starts over with the tree below `pid`; 0 stops sampling and keeps the peak.
  void Watch(int pid) {
    std::lock_guard<std::mutex> hold(lock_);
    pid_ = pid;
    if (pid != 0)
      peak_ = 0;
  }
  long Peak() {
    std::lock_guard<std::mutex> hold(lock_);
    return peak_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
      if (pid_ > 0) {
        const int pid = pid_;
        hold.unlock();
        const long pss = Quillbeacon::Bench::TreePss(pid);
        hold.lock();
        if (pid == pid_)
          peak_ = std::max(peak_, pss);
      }
      changed_.wait_for(hold, std::chrono::milliseconds(50), [&] { return stop_; });
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  int pid_ = 0;
  long peak_ = 0;
  std::thread thread_;
};

}  // namespace Quillbeacon::Bench
