// Large service answers read through the program's HTTP client beside the curl tool reading the
// same ones, in one run: answers of 8 and 32 MiB from a loopback server, each read whole as the
// program reads a service answer (Internet::HttpGet into a stream).
//
//   LargeAnswerBench [rounds]      (default 5)
//
// Each round reads each answer once with the client and once with `curl` (which goes first
// alternates from round to round); the pair's ratio is the round's figure. Printed per size: the
// client's and curl's times and the paired ratios, each as min, median and max. Build without
// sanitizers for figures worth reading.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "LibInternet/Internet.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Servers/FakeWebService.h"
#include "Spread.h"

namespace Quillbeacon {
namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Counts what is written and keeps nothing.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t count = 0;

 private:
  int_type overflow(int_type c) override {
    ++count;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<std::size_t>(n);
    return n;
  }
};

double ClientRead(const std::wstring& url, std::size_t size) {
  CountingBuffer buffer;
  std::ostream out(&buffer);
  const auto start = Clock::now();
  Internet internet;
  const int status = internet.HttpGet(url, {}, out);
  const double elapsed = Milliseconds(Clock::now() - start);
  if (status != 200 || buffer.count != size) {
    std::fprintf(stderr, "the client read %zu bytes with status %d\n", buffer.count, status);
    std::exit(1);
  }
  return elapsed;
}

double CurlRead(const std::string& url) {
  const Platform::FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Platform::SpawnOptions options;
  options.program = "/usr/bin/curl";
  options.arguments = {"-s", "-f", "-o", "/dev/null", url};
  options.stdout_fd = null.get();
  const auto start = Clock::now();
  const pid_t pid = Platform::Spawn(options);
  if (pid < 0) {
    std::perror("curl");
    std::exit(1);
  }
  int status = 0;
  Platform::WaitForChild(pid, status);
  const double elapsed = Milliseconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return elapsed;
}

int Main(int rounds) {
  ::setenv("no_proxy", "*", 1);
  Testing::FakeWebService service;
  const std::vector<std::size_t> sizes = {8u << 20, 32u << 20};
  for (const std::size_t size : sizes) {
    const std::string path = "/answer" + std::to_string(size >> 20);
    service.SetAnswer(path, Testing::FakeAnswer().WithBody(std::string(size, 'x')));
  }
  service.SetRecordBodies(false);
  std::printf("Answers read whole, %d rounds: the client beside curl\n", rounds);
  for (const std::size_t size : sizes) {
    const std::string path = "/answer" + std::to_string(size >> 20);
    const std::wstring url = service.Url(std::wstring(path.begin(), path.end()));
    const std::string curl_url = "http://127.0.0.1:" + std::to_string(service.port()) + path;
    // Unmeasured: the first connection and the server's first answer.
    ClientRead(url, size);
    std::vector<double> client, curl, ratios;
    for (int round = 0; round < rounds; ++round) {
      const bool curl_first = round % 2 == 1;
      double curl_time = curl_first ? CurlRead(curl_url) : 0;
      const double client_time = ClientRead(url, size);
      if (!curl_first)
        curl_time = CurlRead(curl_url);
      client.push_back(client_time);
      curl.push_back(curl_time);
      ratios.push_back(client_time / curl_time);
    }
    std::printf("%3zu MiB  client %s\n", size >> 20,
                Bench::Columns(Bench::SpreadOf(client), 1, "ms").c_str());
    std::printf("         curl   %s\n", Bench::Columns(Bench::SpreadOf(curl), 1, "ms").c_str());
    std::printf("         ratio  %s x\n", Bench::Slashed(Bench::SpreadOf(ratios)).c_str());
  }
  return 0;
}

}  // namespace
}  // namespace Quillbeacon

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  return Quillbeacon::Main(rounds > 0 ? rounds : 5);
}
