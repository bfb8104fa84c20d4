#pragma once
// The memory of a process tree for the benchmarks: PSS in kB of the process and every process
// below it, read from /proc; its peak, sampled through a run; and the pages that are the tree's
// own, each counted once. Beside it the fields of /proc status files the benchmarks read, such
// as the context switches that count a process's wake-ups.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace Quillbeacon::Bench {

// The value of a "Name:   123 kB" line of a /proc status file, or 0.
inline long StatusField(const std::filesystem::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

// The context switches of a thread's status file: each one a time it went to sleep or was put
// off.
inline long ContextSwitches(const std::filesystem::path& status) {
  return StatusField(status, "voluntary_ctxt_switches") +
         StatusField(status, "nonvoluntary_ctxt_switches");
}

// The process and every process below it.
inline std::vector<int> TreeProcesses(int root) {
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
  std::vector<int> tree;
  for (const auto& [pid, ppid] : parent) {
    int at = pid;
    while (at > 1 && at != root)
      at = parent.count(at) ? parent[at] : 0;
    if (at == root)
      tree.push_back(pid);
  }
  return tree;
}

inline long TreePss(int root) {
  long total = 0;
  for (const int pid : TreeProcesses(root)) {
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

// The memory that is the tree's own, in kB: every page in memory that the process or one below
// it maps, counted once. PSS shares a page of a file with every other process that maps it, so
// another browser of the same build elsewhere on the machine lowers the tree's PSS by tens of
// MB; this figure does not move with what else runs. -1 where the pages' frames cannot be read
// (that needs CAP_SYS_ADMIN).
inline long TreeOwnMemory(int root) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::unordered_set<std::uint64_t> frames;
  for (const int pid : TreeProcesses(root)) {
    const std::string folder = "/proc/" + std::to_string(pid);
    const int pagemap = ::open((folder + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0)
      continue;
    // Only the areas with pages in memory: the browser reserves many GB it never touches.
    std::ifstream smaps(folder + "/smaps");
    std::string line;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::vector<std::uint64_t> entries;
    while (std::getline(smaps, line)) {
      if (line.rfind("Rss:", 0) == 0) {
        if (std::stol(line.substr(4)) == 0)
          continue;
        entries.resize((end - begin) / page);
        const ssize_t got = ::pread(pagemap, entries.data(), entries.size() * 8,
                                    static_cast<off_t>(begin / page * 8));
        for (std::size_t i = 0; got > 0 && i < static_cast<std::size_t>(got) / 8; ++i) {
          const bool present = (entries[i] >> 63) != 0;
          const std::uint64_t frame = entries[i] & ((std::uint64_t{1} << 55) - 1);
          if (present && frame == 0) {
            ::close(pagemap);
            return -1;  // frames hidden from this user
          }
          if (present)
            frames.insert(frame);
        }
        continue;
      }
      const std::size_t dash = line.find('-');
      const std::size_t space = line.find(' ');
      if (dash != std::string::npos && space != std::string::npos && dash < space &&
          line.find(':') > space) {
        begin = std::stoull(line.substr(0, dash), nullptr, 16);
        end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      }
    }
    ::close(pagemap);
  }
  return static_cast<long>(frames.size() * page / 1024);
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
