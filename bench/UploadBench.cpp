// Fifty photo-sized bodies (5 MiB each) posted to a loopback sink, once through PostServiceData
// and once by the curl tool in one run (so curl reuses its connection, while the program makes
// a new session per request as it does when it uploads). Each side runs as a child process of
// its own, so that its wall time and peak resident memory (getrusage of the child) are its
// alone; the sink runs in this process and only counts what arrives.
//
//   UploadBench [rounds]                     compares (default 5 rounds)
//   UploadBench --upload URL FILE COUNT      one run of the program's side
//
// Targets: PostServiceData within 1.1 x curl's time, and under 64 MiB peak. The body is read
// from its file by the HTTP layer; build without sanitizers for figures worth reading.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"
#include "LibService/ServiceApi.h"
#include "Platform/Base/Ascii.h"

extern char** environ;

namespace Quillbeacon {
namespace {

constexpr std::uint64_t kBodySize = 5u << 20;
constexpr int kUploads = 50;
constexpr const char* kCurl = "/usr/bin/curl";

// Accepts on 127.0.0.1, reads every request and its body and answers 200 "{}".
class Sink {
 public:
  Sink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Sink() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard guard(lock_);
    for (int socket : open_)
      ::shutdown(socket, SHUT_RDWR);
    for (auto& worker : workers_)
      worker.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::uint64_t TakeBytes() { return bytes_.exchange(0); }
  int TakeRequests() { return requests_.exchange(0); }

 private:
  void Accept() {
    while (!stopping_) {
      const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0)
        return;
      std::lock_guard guard(lock_);
      open_.push_back(socket);
      workers_.emplace_back([this, socket] { Serve(socket); });
    }
  }

  static bool SendAll(int socket, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void Serve(int socket) {
    std::vector<char> buffer(256 * 1024);
    std::string head;
    for (;;) {
      // The head, up to its blank line; what follows it starts the body.
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (n <= 0)
          return;
        head.append(buffer.data(), static_cast<std::size_t>(n));
      }
      const std::string lower = Platform::AsciiLowered(head.substr(0, end));
      std::uint64_t length = 0;
      if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
          !SendAll(socket, "HTTP/1.1 100 Continue\r\n\r\n"))
        return;
      std::uint64_t have = std::min<std::uint64_t>(head.size() - end - 4, length);
      head.erase(0, end + 4 + have);
      while (have < length) {
        const ssize_t n =
            ::recv(socket, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - have), 0);
        if (n <= 0)
          return;
        have += static_cast<std::uint64_t>(n);
      }
      bytes_ += have;
      ++requests_;
      if (!SendAll(
              socket,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"))
        return;
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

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
  std::vector<char*> argv;
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0)
    return {0, 0, false};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

int Compare(int rounds) {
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

  Sink sink;
  const std::string base = "http://127.0.0.1:" + std::to_string(sink.port());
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
  // Round by round, so that a change in the machine's load falls on both alike; the first
  // round warms the page cache and is not counted.
  for (int round = 0; round <= rounds; ++round) {
    for (Contender& c : contenders) {
      if (!c.ok)
        continue;
      const Run run = Spawn(*c.command);
      const std::uint64_t bytes = sink.TakeBytes();
      const int requests = sink.TakeRequests();
      if (!run.ok || requests != kUploads || bytes != kBodySize * kUploads) {
        std::printf("%s: failed (%d requests, %llu bytes arrived)\n", c.name, requests,
                    static_cast<unsigned long long>(bytes));
        c.ok = false;
        continue;
      }
      if (round > 0)
        c.times.push_back(run.seconds);
      c.peak_kib = std::max(c.peak_kib, run.peak_kib);
    }
  }

  std::printf("%d uploads of %llu MiB each, %d rounds\n\n", kUploads,
              static_cast<unsigned long long>(kBodySize >> 20), rounds);
  std::printf("%-16s %10s %10s %10s %10s\n", "", "median s", "best s", "MiB/s", "peak MiB");
  double medians[2] = {};
  for (int i = 0; i < 2; ++i) {
    Contender& c = contenders[i];
    if (!c.ok || c.times.empty()) {
      std::printf("%-16s failed\n", c.name);
      continue;
    }
    std::sort(c.times.begin(), c.times.end());
    medians[i] = c.times[c.times.size() / 2];
    std::printf("%-16s %10.3f %10.3f %10.1f %10.1f\n", c.name, medians[i], c.times.front(),
                kUploads * (kBodySize >> 20) / medians[i], c.peak_kib / 1024.0);
  }
  if (medians[0] > 0 && medians[1] > 0) {
    const double ratio = medians[0] / medians[1];
    const double peak = contenders[0].peak_kib / 1024.0;
    std::printf("\nPostServiceData / curl: %.2f x (target at most 1.10) %s\n", ratio,
                ratio <= 1.1 ? "met" : "MISSED");
    std::printf("PostServiceData peak: %.1f MiB (target under 64) %s\n", peak,
                peak < 64 ? "met" : "MISSED");
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return 0;
}

}  // namespace
}  // namespace Quillbeacon

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--upload") == 0)
    return Quillbeacon::UploadRun(argv[2], argv[3], std::atoi(argv[4]));
  return Quillbeacon::Compare(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
