// How the loopback services read large bodies: the curl tool posts photo-sized bodies (100 of
// 7 MiB, 35 of 20 MiB) to the test's fake web service, with its bundle routes and bodies left
// out of its record, and to the counting service that the upload benchmarks use, which only
// counts. Both run in this process; its peak resident memory over the whole run is shown.
//
//   FakeServiceBench [rounds]      (default 3; the best round of each is reported)
//
// Targets: the fake service reads 20 MiB bodies at no less than 0.8 x its rate for 7 MiB ones
// (the time grows with the bytes, not faster), and the process's peak memory grows by less than
// three bodies however many arrive. Build without sanitizers for figures worth reading.

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CountingService.h"
#include "Helpers/TempFolder.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon {
namespace {

using Testing::FakeAccounts;
using Testing::FakeAnswer;
using Testing::FakeBundles;
using Testing::FakeWebService;
using Testing::RecordedRequest;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kUserHeader =
    R"(X-Quillbeacon-User: {"email":"bench@example.org","user_token":"t0ken"})";
constexpr const char* kParamsHeader =
    R"(X-Quillbeacon-Params: {"photo_guid":"6b1f0c2e-6b9a-4f3e-9d47-2a1c5e8f0b13","type":"full"})";

long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

bool Curl(const std::string& url, const std::filesystem::path& file, int count) {
  std::string data = "@";
  data.append(file.string());
  std::vector<std::string> arguments = {kCurl,
                                        "-sS",
                                        "--fail",
                                        "--noproxy",
                                        "*",
                                        "--data-binary",
                                        data,
                                        "-H",
                                        kUserHeader,
                                        "-H",
                                        kParamsHeader,
                                        "-H",
                                        "Content-Type: application/octet-stream",
                                        "-H",
                                        "Expect:"};
  for (int i = 0; i < count; ++i)
    arguments.push_back(url);
  const Quillbeacon::Platform::FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Quillbeacon::Platform::SpawnOptions options;
  options.program = kCurl;
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  options.stdout_fd = null.get();
  const pid_t pid = Quillbeacon::Platform::Spawn(options);
  int status = 0;
  return pid > 0 && Quillbeacon::Platform::WaitForChild(pid, status) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct Result {
  double best_seconds = 1e9;
  bool ok = true;
};

int Compare(int rounds) {
  if (!std::filesystem::exists(kCurl)) {
    std::printf("curl is not installed (scripts/setup.sh installs it)\n");
    return 1;
  }
  Testing::TempFolder folder;
  struct Load {
    std::size_t size;
    int count;
    std::filesystem::path file;
  } loads[] = {{7u << 20, 100, folder / "7.bin"}, {20u << 20, 35, folder / "20.bin"}};
  std::mt19937_64 random(42);
  for (const Load& load : loads) {
    // Incompressible, like a JPEG.
    std::vector<std::uint64_t> bytes(load.size / sizeof(std::uint64_t));
    for (auto& value : bytes)
      value = random();
    std::ofstream(load.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(load.size));
  }

  const double baseline_mib = StatusKib("VmRSS:") / 1024.0;
  Bench::CountingService counting;
  FakeWebService fake;
  fake.SetRecordBodies(false);
  FakeAccounts accounts("http://127.0.0.1");
  accounts.Add("bench@example.org", "t0ken");
  FakeBundles bundles(accounts);
  bundles.KeepBytes(false);
  fake.SetHandler([&bundles](const RecordedRequest& request) { return bundles(request); });
  const std::string urls[] = {counting.BaseUrl() + "/api/photo",
                              "http://127.0.0.1:" + std::to_string(fake.port()) + "/api/photo"};
  const char* names[] = {"counting service", "fake web service"};

  Result results[2][2];
  for (int round = 0; round <= rounds; ++round) {
    for (int l = 0; l < 2; ++l) {
      for (int s = 0; s < 2; ++s) {
        Result& result = results[s][l];
        if (!result.ok)
          continue;
        counting.Reset();
        const std::size_t before = fake.Requests().size();
        const auto start = std::chrono::steady_clock::now();
        const bool ran = Curl(urls[s], loads[l].file, loads[l].count);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const std::uint64_t arrived =
            s == 0 ? counting.Counts()["/api/photo"].requests : fake.Requests().size() - before;
        if (!ran || arrived != static_cast<std::uint64_t>(loads[l].count)) {
          std::printf("%s, %zu MiB: failed (%llu requests arrived)\n", names[s],
                      loads[l].size >> 20, static_cast<unsigned long long>(arrived));
          result.ok = false;
          continue;
        }
        // The first round warms the page cache and is not counted.
        if (round == 0)
          continue;
        result.best_seconds = std::min(result.best_seconds, elapsed.count());
      }
    }
  }

  std::printf("%-18s %8s %6s %10s %10s\n", "", "body MiB", "count", "best s", "MiB/s");
  double rates[2][2] = {};
  for (int s = 0; s < 2; ++s) {
    for (int l = 0; l < 2; ++l) {
      const Result& result = results[s][l];
      if (!result.ok)
        continue;
      rates[s][l] =
          static_cast<double>(loads[l].count * (loads[l].size >> 20)) / result.best_seconds;
      std::printf("%-18s %8zu %6d %10.3f %10.1f\n", names[s], loads[l].size >> 20, loads[l].count,
                  result.best_seconds, rates[s][l]);
    }
  }
  if (rates[1][0] > 0 && rates[1][1] > 0) {
    const double ratio = rates[1][1] / rates[1][0];
    std::printf("\nfake web service, rate at 20 MiB / at 7 MiB: %.2f (target at least 0.80) %s\n",
                ratio, ratio >= 0.8 ? "met" : "MISSED");
    // Both services and all rounds: what was kept shows, what passed through mostly not.
    const double growth = StatusKib("VmHWM:") / 1024.0 - baseline_mib;
    std::printf(
        "peak resident growth over the whole run: %.1f MiB (target under 3 bodies, 60) %s\n",
        growth, growth < 60 ? "met" : "MISSED");
  }
  return 0;
}

}  // namespace
}  // namespace Quillbeacon

int main(int argc, char** argv) {
  return Quillbeacon::Compare(argc > 1 ? std::max(1, std::atoi(argv[1])) : 3);
}
