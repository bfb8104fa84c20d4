// LocalService: a local stand-in for the web service's accounts and bundle uploads, so the
// program can sign in and share photos on this machine without the real service.
//
//   [QUILLBEACON_LOCAL_TOKEN=TOKEN] LocalService [--port N] [--email ADDRESS] [--store DIR]
//
// Serves http://127.0.0.1:N (default 8765; 0 takes a free port) with one registered account
// (default "local@quillbeacon.test"); sign-ups are accepted and registered at once. The
// account's token is QUILLBEACON_LOCAL_TOKEN, "local-token" when unset: it is taken from the
// environment, which other users cannot read, never from the command line, which they can.
// What the uploader sends is kept in DIR (default "received" in the current folder, created
// when missing), for this user alone (the folder 0700, its files 0600): "<photo_guid>.screen"
// and "<photo_guid>.full" with each photo's bytes, and "<bundle_guid>.json" with the bundle's
// request and its state ("open", "closed" or "cancelled"). A photo sent again replaces its
// file.
// Its first line on standard output says where it serves ("LocalService: serving
// http://127.0.0.1:N for ..."); when it cannot take the port it says so on standard error and
// exits with 1. Then it prints one line per request (method, path, status; never a header or a
// body) and runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Servers/FakeAccounts.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

namespace {

int Usage() {
  std::fputs(
      "usage: LocalService [--port N] [--email ADDRESS] [--store DIR]\n"
      "(the account's token is QUILLBEACON_LOCAL_TOKEN, by default local-token)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Quillbeacon::Testing;
  unsigned long port = 8765;
  std::string email = "local@quillbeacon.test";
  const char* token_variable = std::getenv("QUILLBEACON_LOCAL_TOKEN");
  const std::string token = token_variable != nullptr && *token_variable != '\0'
                                ? std::string(token_variable)
                                : std::string("local-token");
  std::string store = "received";
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc)
      return Usage();
    const std::string value = argv[++i];
    if (option == "--port") {
      char* end = nullptr;
      port = std::strtoul(value.c_str(), &end, 10);
      if (*end != '\0' || value.empty() || port > 65535)
        return Usage();
    } else if (option == "--email") {
      email = value;
    } else if (option == "--store") {
      store = value;
    } else {
      return Usage();
    }
  }

  // Taken by sigwait below, in every thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // The accounts answer with the service's address, known once its port is taken, so they
    // are made after the service; declared before it, they outlive it, and it stops serving
    // before what its handler uses goes away.
    std::optional<FakeAccounts> accounts;
    std::optional<FakeBundles> bundles;
    FakeWebService service(FakeWebService::Http, static_cast<std::uint16_t>(port));
    const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
    accounts.emplace(base);
    accounts->Add(email, token);
    bundles.emplace(*accounts);
    bundles->StoreIn(store);
    // Photos go to the folder; the service would otherwise keep every body in memory.
    service.SetRecordBodies(false);
    service.SetHandler([&accounts, &bundles](const RecordedRequest& request) {
      FakeAnswer answer = (*accounts)(request);
      if (answer.status == 404)
        answer = (*bundles)(request);
      std::printf("%s %s %d\n", request.method.c_str(), request.path.c_str(), answer.status);
      std::fflush(stdout);
      return answer;
    });
    std::printf("LocalService: serving %s for %s, keeping uploads in %s\n", base.c_str(),
                email.c_str(), std::filesystem::absolute(store).c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    std::printf("LocalService: stopped\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "LocalService: %s (port %lu)\n", error.what(), port);
    return 1;
  }
  return 0;
}
