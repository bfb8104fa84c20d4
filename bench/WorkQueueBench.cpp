// The persistent work queue under the load of a large backlog: bundles of 20 photos queued one
// transaction per bundle, then tasks taken and completed the way the uploader does it (each
// photo larger than the screen-size limit, so each gets a full-size task).
//
// BM_QueueBundles queues 1,000 bundles, as opened (synchronous FULL, argument 0) and with
// NORMAL syncs for comparison (1): bundles queued per second and the database's size (main
// file and write-ahead log). BM_CompleteTasks gives the CPU per completed task with a backlog
// of 100, 1,000 and 20,000 bundles, five runs of each in an interleaved order, reported with
// their min, median and max; compare the medians of the sizes, run by run.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "Quillbeacon/UserData/WorkQueueTable.h"
#include "Spread.h"

namespace Quillbeacon {
namespace {

constexpr int kBundles = 1000;
constexpr int kPhotosPerBundle = 20;

class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillbeacon-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    folder_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path database() const { return folder_ / "Quillbeacon.dat"; }
  double Bytes() const {
    double bytes = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      const auto size = std::filesystem::file_size(database().string() + suffix, ignored);
      if (!ignored)
        bytes += static_cast<double>(size);
    }
    return bytes;
  }

 private:
  std::filesystem::path folder_;
};

struct Queue {
  explicit Queue(const Scratch& scratch, bool normal_sync) {
    server.Open(FromPath(scratch.database()));
    if (normal_sync) {
      Database::Connection connection(server);
      connection.Execute(L"PRAGMA synchronous=NORMAL");
    }
    table = std::make_unique<WorkQueueTable>(server);
  }
  Database::Server server;
  std::unique_ptr<WorkQueueTable> table;
};

json::Object Request(int number) {
  const std::wstring guid =
      L"{00000000-0000-4000-8000-" + std::to_wstring(100000000000 + number) + L"}";
  json::Object request;
  request[L"bundle_guid"] = guid;
  request[L"plugin"] = L"Send";
  json::Array photos;
  for (int i = 0; i < kPhotosPerBundle; ++i) {
    json::Object photo;
    photo[L"photo_guid"] = guid + L"-" + std::to_wstring(i);
    photo[L"url"] = L"file:///home/user/Pictures/Holiday/IMG_" + std::to_wstring(i) + L".JPG";
    photos.Insert(photo);
  }
  request[L"photos"] = photos;
  json::Object summary;
  summary[L"photo_count"] = kPhotosPerBundle;
  summary[L"summary_message"] = L"Holiday photos";
  request[L"summary_data"] = summary;
  request[L"recipients"] = L"someone@example.com";
  return request;
}

double CpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void QueueAll(WorkQueueTable& table, int bundles = kBundles) {
  for (int i = 0; i < bundles; ++i)
    table.AddBundle(Request(i));
}

void SetSynchronous(Database::Server& server, const wchar_t* mode) {
  Database::Connection connection(server);
  connection.Execute(std::wstring(L"PRAGMA synchronous=") + mode);
}

// The uploader's own use of the table for one task, without the network: a screen-size upload
// queues its full-size follow-up and a close its completion, each in the task's own deletion.
void CompleteOne(WorkQueueTable& table, std::int64_t id, const std::wstring& guid,
                 const std::wstring& command, const std::wstring& data) {
  const json::Object task = json::Parse(data);
  if (command == WorkQueueTable::kUploadScaledPhoto) {
    benchmark::DoNotOptimize(table.CountPendingPhotos(guid));
    table.DeleteTaskAndQueue(id, guid, command, data, WorkQueueTable::kUploadPhoto, task);
    return;
  }
  if (command == WorkQueueTable::kCloseBundle) {
    json::Object bundle;
    table.GetBundle(guid, bundle);
    benchmark::DoNotOptimize(table.CountScaledUploads());
    benchmark::DoNotOptimize(table.CountOriginalUploads());
    table.DeleteTaskAndQueue(id, guid, command, data, WorkQueueTable::kCompletedBundle, task);
    return;
  }
  if (command == WorkQueueTable::kCompletedBundle) {
    table.DeleteBundle(guid);
    benchmark::DoNotOptimize(table.CountOriginalUploads());
  }
  table.DeleteTask(id, guid, command, data);
}

// Completes up to `limit` tasks; answers how many there were.
std::int64_t Complete(WorkQueueTable& table, std::int64_t limit) {
  std::int64_t completed = 0;
  std::int64_t id = 0;
  std::wstring guid, command, data;
  while (completed < limit && table.Next(id, guid, command, data)) {
    CompleteOne(table, id, guid, command, data);
    ++completed;
  }
  return completed;
}

void BM_QueueBundles(benchmark::State& state) {
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    Queue queue(scratch, state.range(0) != 0);
    state.ResumeTiming();
    QueueAll(*queue.table);
    state.PauseTiming();
    bytes = scratch.Bytes();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) != 0 ? "synchronous NORMAL" : "as opened (FULL)");
  state.counters["bundles_per_s"] =
      benchmark::Counter(static_cast<double>(kBundles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["db_bytes_queued"] = bytes;
}

// Each photo's two tasks, its bundle's creation, close and completion: the tasks of a backlog.
constexpr std::int64_t TasksOf(std::int64_t bundles) {
  return bundles * (2 * kPhotosPerBundle + 3);
}

// The CPU per task of a backlog of range(0) bundles, measured in two windows of kWindow tasks
// with the database as opened: the first (creations, screen-size uploads and closes at the head
// of the full queue) and the last (full-size uploads and completions, up to the empty queue).
// A wall-clock rate would be bound by the disk's syncs; the tasks in between are worked off
// with NORMAL syncs and not measured, so that a large backlog stays affordable.
constexpr std::int64_t kWindow = TasksOf(100) / 2;

void BM_CompleteTasks(benchmark::State& state) {
  const std::int64_t bundles = state.range(0);
  std::int64_t head_tasks = 0, tail_tasks = 0;
  double head_cpu = 0, tail_cpu = 0;
  double queued_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    Queue queue(scratch, true);
    QueueAll(*queue.table, static_cast<int>(bundles));
    queued_bytes = scratch.Bytes();
    SetSynchronous(queue.server, L"FULL");
    double start = CpuSeconds();
    head_tasks += Complete(*queue.table, kWindow);
    head_cpu += CpuSeconds() - start;
    SetSynchronous(queue.server, L"NORMAL");
    Complete(*queue.table, TasksOf(bundles) - 2 * kWindow);
    SetSynchronous(queue.server, L"FULL");
    start = CpuSeconds();
    tail_tasks += Complete(*queue.table, kWindow);
    tail_cpu += CpuSeconds() - start;
    if (Complete(*queue.table, 1) != 0)
      state.SkipWithError("tasks left over");
    state.ResumeTiming();
  }
  state.counters["cpu_us_per_task"] =
      (head_cpu + tail_cpu) * 1e6 / static_cast<double>(head_tasks + tail_tasks);
  state.counters["cpu_us_head"] = head_cpu * 1e6 / static_cast<double>(head_tasks);
  state.counters["cpu_us_tail"] = tail_cpu * 1e6 / static_cast<double>(tail_tasks);
  state.counters["db_bytes_queued"] = queued_bytes;
}

double Min(const std::vector<double>& values) {
  return Bench::SpreadOf(values).min;
}
double Max(const std::vector<double>& values) {
  return Bench::SpreadOf(values).max;
}

BENCHMARK(BM_QueueBundles)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One run per size is at the mercy of whatever else the machine does meanwhile: main repeats
// each five times and interleaves the runs of all sizes.
BENCHMARK(BM_CompleteTasks)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(1)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->DisplayAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Quillbeacon

// Google Benchmark's own flags, with five repetitions interleaved unless the command line says
// otherwise.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string repeat = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repeat.data(), interleave.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
