// Photo bodies posted to a loopback sink, once through PostServiceData and once by the curl tool
// in one run (both keep their connection: curl from one URL to the next, the program through
// the process's shared connections although it makes a new session per request, as it does
// when it uploads), in two shapes: fifty large photos (5 MiB each) and two hundred small ones
// sent whole (100 KiB each). Each side runs as a child process of its own, so that its wall time
// and peak resident memory (getrusage of the child) are its alone; the sink runs in this process
// and only counts what arrives. A round runs both sides, one after the other, and which goes
// first alternates from round to round; every round is printed with its ratio, then the paired
// ratios' min, median and max.
//
//   UploadBench [rounds]                     compares (default 5 rounds)
//   UploadBench --upload URL FILE COUNT      one run of the program's side
//
// Targets: the median of the paired ratios PostServiceData / curl at most 1.1 in both shapes,
// and under 64 MiB peak. The body is read from its file by the HTTP layer; build without
// sanitizers for figures worth reading.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CountingService.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"
#include "LibService/ServiceApi.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Spread.h"

namespace Quillbeacon {
namespace {

struct Shape {
  std::uint64_t body_size;
  int uploads;
};
constexpr Shape kShapes[] = {{5u << 20, 50}, {100u << 10, 200}};
constexpr const char* kCurl = "/usr/bin/curl";

json::Object PhotoParams() {
  json::Object params;
  params[L"photo_guid"] = L"6b1f0c2e-6b9a-4f3e-9d47-2a1c5e8f0b13";
  params[L"type"] = L"original";
  return params;
}

int UploadRun(const char* url, const char* file, int count) {
  try {
    const Internet::Url target = Internet::CrackUrl(FromUtf8(url));
    const json::Object params = PhotoParams();
    const auto size = std::filesystem::file_size(file);
    for (int i = 0; i < count; ++i) {
      std::ifstream body(file, std::ios::binary);
      PostServiceData(target, params, body, size, L"application/octet-stream");
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "upload failed: %s\n", error.what());
    return 1;
  }
}

struct Run {
  double seconds;
  long peak_kib;
  bool ok;
};

Run Spawn(const std::vector<std::string>& arguments) {
  const Quillbeacon::Platform::FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Quillbeacon::Platform::SpawnOptions options;
  options.program = arguments.front();
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  options.stdout_fd = null.get();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Quillbeacon::Platform::Spawn(options);
  if (pid < 0)
    return {0, 0, false};
  int status = 0;
  rusage usage{};
  Quillbeacon::Platform::WaitForChild(pid, status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

int CompareShape(int rounds, const Shape& shape) {
  const std::uint64_t kBodySize = shape.body_size;
  const int kUploads = shape.uploads;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillbeacon-uploadbench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const std::filesystem::path folder = pattern;
  const std::filesystem::path photo = folder / "photo.bin";
  {
    // Incompressible, like a JPEG.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> bytes(kBodySize / sizeof(std::uint64_t));
    for (auto& value : bytes)
      value = random();
    std::ofstream(photo, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), kBodySize);
  }
  // No proxy may see the loopback uploads, neither ours nor curl's.
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);

  Bench::CountingService sink;
  const std::string base = sink.BaseUrl();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string ours_url =
      "http://bench%40example.org:t0ken@127.0.0.1:" + std::to_string(sink.port()) + "/api/photo";
  std::vector<std::string> ours = {self, "--upload", ours_url, photo.string(),
                                   std::to_string(kUploads)};
  // The same request as the program makes, headers included.
  std::vector<std::string> curl = {
      kCurl,
      "-sS",
      "--fail",
      "--data-binary",
      "@" + photo.string(),
      "-H",
      "Accept: application/json,application/javascript",
      "-H",
      "X-Quillbeacon-Params: " + ToUtf8(json::ToString(PhotoParams())),
      "-H",
      "X-Quillbeacon-User: {\"email\":\"bench@example.org\",\"user_token\":\"t0ken\","
      "\"client_id\":\"00000000-0000-0000-0000-000000000000\"}",
      "-H",
      "X-Quillbeacon-Version: 4",
      "-H",
      "Content-Type: application/octet-stream",
      "-H",
      "Expect:"};
  for (int i = 0; i < kUploads; ++i)
    curl.push_back(base + "/api/photo");

  struct Contender {
    const char* name;
    const std::vector<std::string>* command;
    std::vector<double> times;
    long peak_kib = 0;
    bool ok = true;
  };
  Contender contenders[] = {{"PostServiceData", &ours, {}}, {"curl", &curl, {}}};
  if (!std::filesystem::exists(kCurl)) {
    std::printf("curl is not installed (scripts/setup.sh installs it)\n");
    contenders[1].ok = false;
  }
  // Round by round, so that a change in the machine's load falls on both alike, and which
  // goes first alternates from round to round: the second of a pair meets a sink, a page cache
  // and a processor the first has just warmed. The first round warms the page cache and is not
  // counted.
  std::printf("%d uploads of %llu KiB each, %d rounds\n\n", kUploads,
              static_cast<unsigned long long>(kBodySize >> 10), rounds);
  std::vector<double> ratios;
  for (int round = 0; round <= rounds; ++round) {
    const bool curl_first = round % 2 == 1;
    double seconds[2] = {};
    for (int turn = 0; turn < 2; ++turn) {
      const int i = curl_first ? 1 - turn : turn;
      Contender& c = contenders[i];
      if (!c.ok)
        continue;
      const Run run = Spawn(*c.command);
      const Bench::CountingService::Count arrived = sink.Counts()["/api/photo"];
      sink.Reset();
      const std::uint64_t bytes = arrived.bytes;
      const int requests = static_cast<int>(arrived.requests);
      if (!run.ok || requests != kUploads || bytes != kBodySize * kUploads) {
        std::printf("%s: failed (%d requests, %llu bytes arrived)\n", c.name, requests,
                    static_cast<unsigned long long>(bytes));
        c.ok = false;
        continue;
      }
      seconds[i] = run.seconds;
      c.peak_kib = std::max(c.peak_kib, run.peak_kib);
    }
    if (round == 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (contenders[i].ok)
        contenders[i].times.push_back(seconds[i]);
    }
    if (contenders[0].ok && contenders[1].ok) {
      ratios.push_back(seconds[0] / seconds[1]);
      std::printf("round %d (%s first): PostServiceData %.4f s, curl %.4f s, ratio %.3f\n", round,
                  curl_first ? "curl" : "PostServiceData", seconds[0], seconds[1], ratios.back());
    }
  }

  std::printf("\n");
  std::printf("%-16s %10s %10s %10s %10s\n", "", "median s", "best s", "MiB/s", "peak MiB");
  for (Contender& c : contenders) {
    if (!c.ok || c.times.empty()) {
      std::printf("%-16s failed\n", c.name);
      continue;
    }
    const Bench::Spread spread = Bench::SpreadOf(c.times);
    std::printf("%-16s %10.3f %10.3f %10.1f %10.1f\n", c.name, spread.median, spread.min,
                kUploads * (kBodySize / 1048576.0) / spread.median, c.peak_kib / 1024.0);
  }
  if (contenders[0].ok && contenders[1].ok && !ratios.empty()) {
    // The pairs, not the two medians: each round's two runs met the same load.
    const Bench::Spread spread = Bench::SpreadOf(ratios);
    std::printf(
        "\npaired rounds, PostServiceData / curl: min %.3f median %.3f max %.3f "
        "(target: median at most 1.10) %s\n",
        spread.min, spread.median, spread.max, spread.median <= 1.1 ? "met" : "MISSED");
    const double peak = contenders[0].peak_kib / 1024.0;
    std::printf("PostServiceData peak: %.1f MiB (target under 64) %s\n", peak,
                peak < 64 ? "met" : "MISSED");
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return 0;
}

int Compare(int rounds) {
  int result = 0;
  for (const Shape& shape : kShapes) {
    result |= CompareShape(rounds, shape);
    std::printf("\n");
  }
  return result;
}

}  // namespace
}  // namespace Quillbeacon

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--upload") == 0)
    return Quillbeacon::UploadRun(argv[2], argv[3], std::atoi(argv[4]));
  return Quillbeacon::Compare(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
