// The program under the pages' requests, headless: its peak threads and peak memory (resident;
// the kernel's high-water mark) while
//   requests  a program's page asks a slow route (50 ms an answer) 2,000 times at once
//   posts     a page elsewhere posts 25 MB to "http://client/client/credentials" six times
// Each case runs in a process of its own, so that one's peak is not the other's.
//
//   TrustBench requests|posts
//
// Build without sanitizers for figures worth reading.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "Helpers/RecordingBrowserClient.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Servers/StringBodyHandler.h"

using namespace Quillbeacon::Platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 2000;
constexpr int kPosts = 6;

constexpr const char* kRequestsPage = R"(<html><body><script>
  var all = [];
  for (var i = 0; i < 2000; ++i) all.push(fetch('/slow?' + i).then(function (r) { return r.status; }));
  Promise.all(all).then(function (statuses) { report('answered', statuses.length); });
</script></body></html>)";

// A page of no site at all, as foreign as a page gets.
constexpr const char* kPostsPage =
    "data:text/html,<script>var body = 'x'.repeat(25 << 20); for (var i = 0; i < 6; ++i) "
    "fetch('http://client/client/credentials', {method: 'POST', mode: 'no-cors', body: body});"
    "</script>";

std::atomic<int> posts_seen{0};

class Server : public BrowserSchemeHandlerFactory {
  class Handler : public Quillbeacon::Testing::StringBodyHandler {
   public:
    bool ProcessRequest(const BrowserRequest& request, std::wstring&, BrowserResponse& response,
                        std::int64_t& length) override {
      const std::wstring path = request.url.substr(13);
      std::string body;
      response.status = 200;
      if (path.rfind(L"/slow", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        body = "{}";
      } else if (path == L"/client/credentials") {
        posts_seen.fetch_add(1);
        response.status = request.from_client_page ? 200 : 403;
      } else if (path == L"/requests.htm") {
        body = kRequestsPage;
        response.mime_type = L"text/html";
      } else {
        response.status = 404;
      }
      length = Serve(std::move(body));
      return true;
    }
  };

 public:
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<Handler>();
  }
};

// What the page reports through the window's "report" native.
using Client = Quillbeacon::Testing::RecordingBrowserClient;

// A number of this process's /proc status ("Threads:", "VmRSS:", "VmHWM:"; memory in kB).
long Status(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    if (name == key) {
      status >> value;
      return value;
    }
    std::getline(status, name);
  }
  return 0;
}

template <typename Condition>
bool StepUntil(ChromiumBrowserRuntime& runtime, Condition done) {
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    runtime.WaitForWork(20);
    runtime.DoMessageLoopWork();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which != "requests" && which != "posts") {
    std::fprintf(stderr, "usage: TrustBench requests|posts\n");
    return 2;
  }
  char folder_template[] = "/tmp/TrustBench.XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  int result = 0;
  {
    auto client = std::make_shared<Client>();
    ChromiumBrowserOptions options;
    options.profile_folder = folder / "profile";
    ChromiumBrowserRuntime runtime(options);
    runtime.RegisterScheme(L"http", L"client", true, std::make_shared<Server>());
    const long threads_before = Status("Threads:");
    const long rss_before = Status("VmRSS:");
    std::atomic<bool> sampling{true};
    std::atomic<long> peak_threads{threads_before};
    std::thread sampler([&] {
      while (sampling) {
        peak_threads = std::max(peak_threads.load(), Status("Threads:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto started = Clock::now();
    bool done = false;
    if (which == "requests") {
      runtime.CreateBrowserSync({}, client, L"http://client/requests.htm");
      done = StepUntil(runtime, [&] { return client->reports.count(L"answered") != 0; });
    } else {
      runtime.CreateBrowserSync({}, client,
                                std::wstring(kPostsPage, kPostsPage + std::strlen(kPostsPage)));
      done = StepUntil(runtime, [&] { return posts_seen == kPosts; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    sampling = false;
    sampler.join();
    if (!done) {
      std::fprintf(stderr, "TrustBench: the %s did not finish\n", which.c_str());
      result = 1;
    }
    std::printf("%s: %d %s in %.1f s\n", which.c_str(), which == "requests" ? kRequests : kPosts,
                which == "requests" ? "requests answered" : "posts seen", seconds);
    std::printf("threads: %ld before, %ld at the peak\n", threads_before, peak_threads.load());
    std::printf("resident memory: %.1f MB before, %.1f MB at the peak\n", rss_before / 1024.0,
                Status("VmHWM:") / 1024.0);
    runtime.Shutdown();
  }
  std::filesystem::remove_all(folder);
  return result;
}
