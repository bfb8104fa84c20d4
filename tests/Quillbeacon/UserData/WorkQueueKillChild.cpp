// Queues bundles and completes tasks on a work queue until it is killed, writing a line to a
// report file before and after each step:
//   B <n>                              AddBundle of bundle n starts
//   A <n>                              it has returned (committed)
//   T <id> <guid> <command> <data>     Next handed out this task
//   D <id>                             its DeleteTask has returned
// Usage: WorkQueueKillChild <database> <report> <first bundle number> <seed> [<senders>]
// With a number of senders it only queues bundles, from that many threads at once, as pages
// do; each thread takes the next bundle number when it starts a bundle.
// It stops by itself after a minute (scaled like the tests' waits) in case nobody kills it.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/WaitScale.h"
#include "KillChildBundles.h"
#include "LibCommon/Unicode.h"
#include "Quillbeacon/UserData/WorkQueueTable.h"

namespace {

int report = -1;

// One write(2) per line: what it wrote is in the file even if the process dies right after.
void Report(const std::wstring& line) {
  const std::string bytes = Quillbeacon::ToUtf8(line + L"\n");
  if (::write(report, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::_Exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Quillbeacon;
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s database report first seed [senders]\n", argv[0]);
    return 2;
  }
  report = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (report < 0)
    return 2;
  int number = std::stoi(argv[3]);
  std::mt19937 random(static_cast<unsigned>(std::stoul(argv[4])));

  Database::Server database;
  database.Open(FromUtf8(argv[1]));
  WorkQueueTable queue(database);
  const auto deadline = std::chrono::steady_clock::now() + Testing::Scaled(std::chrono::minutes(1));
  if (argc == 6) {
    std::atomic<int> next = number;
    std::vector<std::thread> senders;
    for (int i = std::stoi(argv[5]); i > 0; --i) {
      senders.emplace_back([&] {
        while (std::chrono::steady_clock::now() < deadline) {
          const int bundle = next++;
          Report(L"B " + std::to_wstring(bundle));
          queue.AddBundle(Testing::KillChildRequest(bundle));
          Report(L"A " + std::to_wstring(bundle));
        }
      });
    }
    for (std::thread& sender : senders)
      sender.join();
    return 0;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    std::int64_t id = 0;
    std::wstring guid, command, data;
    if (random() % 3 == 0) {
      Report(L"B " + std::to_wstring(number));
      queue.AddBundle(Testing::KillChildRequest(number));
      Report(L"A " + std::to_wstring(number));
      ++number;
    } else if (queue.Next(id, guid, command, data)) {
      Report(L"T " + std::to_wstring(id) + L" " + guid + L" " + command + L" " + data);
      queue.DeleteTask(id, guid, command, data);
      Report(L"D " + std::to_wstring(id));
    }
  }
  return 0;
}
