// The persistent work queue under the load of a large backlog: bundles of 20 photos queued one
// transaction per bundle, then every task taken and completed the way the uploader does it
// (each photo larger than the screen-size limit, so each gets a full-size task).
//
// Reports bundles queued per second, tasks completed per second and the size of the database
// (main file and write-ahead log) when queued and when worked off. BM_QueueBundles queues 1,000
// bundles; BM_CompleteTasks takes the backlog's size in bundles as its first argument, so that
// the rate at 5,000 bundles can be set beside the rate at 100. The last argument 0 runs the
// database as opened (synchronous FULL); 1 lowers it to NORMAL, for comparison only.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "Quillbeacon/UserData/WorkQueueTable.h"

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

// The uploader's own use of the table for each task, without the network.
std::int64_t CompleteAll(WorkQueueTable& table) {
  std::int64_t completed = 0;
  std::int64_t id = 0;
  std::wstring guid, command, data;
  while (table.Next(id, guid, command, data)) {
    const json::Object task = json::Parse(data);
    if (command == WorkQueueTable::kUploadScaledPhoto) {
      benchmark::DoNotOptimize(table.CountPendingPhotos(guid));
      table.AddUploadPhoto(guid, task);
    } else if (command == WorkQueueTable::kCloseBundle) {
      table.AddCompletedBundle(guid, task);
      json::Object bundle;
      table.GetBundle(guid, bundle);
      benchmark::DoNotOptimize(table.CountScaledUploads());
      benchmark::DoNotOptimize(table.CountOriginalUploads());
    } else if (command == WorkQueueTable::kCompletedBundle) {
      table.DeleteBundle(guid);
      benchmark::DoNotOptimize(table.CountOriginalUploads());
    }
    table.DeleteTask(id, guid, command, data);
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

void BM_CompleteTasks(benchmark::State& state) {
  std::int64_t tasks = 0;
  double cpu = 0;
  double queued_bytes = 0, final_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    Queue queue(scratch, state.range(1) != 0);
    QueueAll(*queue.table, static_cast<int>(state.range(0)));
    queued_bytes = scratch.Bytes();
    state.ResumeTiming();
    const double cpu_start = CpuSeconds();
    tasks += CompleteAll(*queue.table);
    cpu += CpuSeconds() - cpu_start;
    state.PauseTiming();
    final_bytes = scratch.Bytes();
    state.ResumeTiming();
  }
  state.SetLabel(state.range(1) != 0 ? "synchronous NORMAL" : "as opened (FULL)");
  state.counters["tasks_per_s"] =
      benchmark::Counter(static_cast<double>(tasks), benchmark::Counter::kIsRate);
  // The wall-clock rate is bound by the disk's syncs, which a shared machine makes noisy; the
  // rate per CPU second shows what the queue itself costs.
  state.counters["tasks_per_cpu_s"] = static_cast<double>(tasks) / cpu;
  state.counters["tasks"] = static_cast<double>(tasks) / static_cast<double>(state.iterations());
  state.counters["db_bytes_queued"] = queued_bytes;
  state.counters["db_bytes_done"] = final_bytes;
}

BENCHMARK(BM_QueueBundles)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompleteTasks)
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Args({1000, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Quillbeacon

BENCHMARK_MAIN();
