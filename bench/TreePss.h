#pragma once
// The memory of a process tree for the benchmarks: PSS in kB of the process and every process
// below it, read from /proc.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

}  // namespace Quillbeacon::Bench
