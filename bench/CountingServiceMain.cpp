// CountingService: the upload benchmarks' loopback server as a program, for a shell loop of the
// curl tool (see CountingService.h for what it serves).
//
//   CountingService [--port N]
//
// Prints "CountingService: serving http://127.0.0.1:N" (an ephemeral port unless N is given),
// then runs until SIGINT or SIGTERM and prints the counts as JSON; "GET /counts" gives them
// while it runs.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "CountingService.h"

int main(int argc, char** argv) {
  unsigned long port = 0;
  if (argc == 3 && std::string_view(argv[1]) == "--port") {
    char* end = nullptr;
    port = std::strtoul(argv[2], &end, 10);
    if (*end != '\0' || port > 65535)
      argc = 0;
  }
  if (argc != 1 && argc != 3) {
    std::fputs("usage: CountingService [--port N]\n", stderr);
    return 2;
  }
  // Taken by sigwait below, in every thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    Quillbeacon::Bench::CountingService service(static_cast<std::uint16_t>(port));
    std::printf("CountingService: serving %s\n", service.BaseUrl().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    std::printf("%s\n", service.CountsJson().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "CountingService: %s\n", error.what());
    return 1;
  }
  return 0;
}
