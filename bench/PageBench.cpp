// The page engine, headless: start to first page loaded, paired in each round with a bare
// `chromium --headless --dump-dom` of the same page from a loopback server (its start to its
// exit with the page's DOM); a page calling a native 1,000 times (median per call as the page
// measures it, and calls per second); a page fetching 1,000 small "http://client" answers
// (requests per second); the peak memory of the browser's processes (PSS, summed over the
// browser and every process below it, sampled every 50 ms through each round).
//
//   PageBench [rounds]    (default 5; min, median and max over the rounds)
//
// Rounds alternate which side starts first. Goals: first page within 1.2x of the bare browser,
// a native call under 2 ms median, at least 500 requests per second, under 300 MB PSS. Build
// without sanitizers for figures worth reading.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers/RecordingBrowserClient.h"
#include "Helpers/TempFolder.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Platform/Posix/Spawn.h"
#include "Servers/FakeWebService.h"
#include "Servers/StringBodyHandler.h"
#include "Spread.h"
#include "TreePss.h"

using namespace Quillbeacon::Platform;
using Clock = std::chrono::steady_clock;

namespace {

const char* kPages[][2] = {
    {"/start.htm", "<html><body><p>first page</p></body></html>"},
    {"/natives.htm", R"(<html><body><script>
      var times = [];
      var start = performance.now();
      for (var i = 0; i < 1000; ++i) {
        var t = performance.now();
        qb_nop(i);
        times.push(performance.now() - t);
      }
      var total = performance.now() - start;
      times.sort(function (a, b) { return a - b; });
      report('natives', [times[500], total]);
    </script></body></html>)"},
    {"/fetch.htm", R"(<html><body><script>
      var start = performance.now();
      var all = [];
      for (var i = 0; i < 1000; ++i) all.push(fetch('/n?' + i).then(function (r) { return r.text(); }));
      Promise.all(all).then(function (texts) {
        report('fetch', [performance.now() - start, texts.length]);
      });
    </script></body></html>)"},
};

class Server : public BrowserSchemeHandlerFactory {
  class Handler : public Quillbeacon::Testing::StringBodyHandler {
   public:
    bool ProcessRequest(const BrowserRequest& request, std::wstring&, BrowserResponse& response,
                        std::int64_t& length) override {
      const std::wstring path = request.url.substr(13);
      std::string body = "{\"ok\":true}";
      response.mime_type = L"application/json";
      for (const auto& page : kPages) {
        if (path == std::wstring(page[0], page[0] + std::strlen(page[0]))) {
          body = page[1];
          response.mime_type = L"text/html";
        }
      }
      response.status = 200;
      length = Serve(std::move(body));
      return true;
    }
  };

 public:
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<Handler>();
  }
};

class Nop : public NativeHandler {
 public:
  bool Execute(const std::wstring&, const std::vector<ScriptValue>&, ScriptValue& retval,
               std::wstring&) override {
    retval = ScriptValue(true);
    return true;
  }
};

// What the page reports through the window's "report" native.
using Client = Quillbeacon::Testing::RecordingBrowserClient;

template <typename Condition>
bool StepUntil(ChromiumBrowserRuntime& runtime, Condition done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    runtime.WaitForWork(20);
    runtime.DoMessageLoopWork();
  }
  return true;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Figures {
  std::vector<double> values;
  void Add(double value) { values.push_back(value); }
  // The unit only once, after the max.
  void Print(const char* what, const char* unit, const char* goal, int decimals = 1) {
    using namespace Quillbeacon::Bench;
    std::printf("%-30s %s %s   %s\n", what, Columns(SpreadOf(values), decimals).c_str(), unit,
                goal);
  }
};

// The bare browser: start to exit with the page's DOM printed, in seconds; -1 when it failed.
double BareFirstPage(Quillbeacon::Bench::PeakSampler& sampler, const std::filesystem::path& profile,
                     const std::string& url) {
  SpawnOptions spawn;
  spawn.program = "/usr/lib/chromium/chromium";
  spawn.arguments = {"--headless=new", "--user-data-dir=" + profile.string(), "--no-first-run",
                     "--no-default-browser-check"};
  if (::geteuid() == 0)
    spawn.arguments.push_back("--no-sandbox");
  spawn.arguments.insert(spawn.arguments.end(), {"--dump-dom", url});
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spawn.stdout_fd = spawn.stderr_fd = null;
  spawn.parent_death_signal = SIGKILL;
  const auto started = Clock::now();
  const pid_t pid = Spawn(spawn);
  ::close(null);
  if (pid <= 0)
    return -1;
  sampler.Watch(pid);
  int status = 0;
  WaitForChild(pid, status);
  sampler.Watch(0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Seconds(Clock::now() - started) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Quillbeacon::Testing::TempFolder folder;
  Quillbeacon::Testing::FakeWebService loopback;
  loopback.SetAnswer("/start.htm", Quillbeacon::Testing::FakeAnswer()
                                       .WithBody(kPages[0][1])
                                       .WithHeader("Content-Type", "text/html"));
  const std::wstring base = loopback.BaseUrl();
  const std::string url = std::string(base.begin(), base.end()) + "/start.htm";
  Quillbeacon::Bench::PeakSampler sampler;
  Figures start, bare_start, ratio, median, calls, requests, pss, bare_pss;
  for (int round = 0; round < rounds; ++round) {
    double bare = -1;
    if (round % 2 == 1) {
      bare = BareFirstPage(sampler, folder / ("bare" + std::to_string(round)), url);
      bare_pss.Add(sampler.Peak() / 1024.0);
    }
    auto client = std::make_shared<Client>();
    const auto started = Clock::now();
    ChromiumBrowserOptions options;
    options.profile_folder = folder / ("profile" + std::to_string(round));
    ChromiumBrowserRuntime runtime(options);
    sampler.Watch(runtime.process_id());
    runtime.RegisterScheme(L"http", L"client", true, std::make_shared<Server>());
    runtime.RegisterExtension(L"qb", L"native function qb_nop();", std::make_shared<Nop>());
    std::shared_ptr<BrowserHost> browser =
        runtime.CreateBrowserSync({}, client, L"http://client/start.htm");
    if (!StepUntil(runtime, [&] { return client->loads > 0; }))
      return 1;
    const double first = Seconds(Clock::now() - started);
    start.Add(first);

    browser->GetMainFrame()->LoadURL(L"http://client/natives.htm");
    if (!StepUntil(runtime, [&] { return client->reports.count(L"natives") != 0; }))
      return 1;
    const ScriptValue::Array& natives = client->reports[L"natives"].GetArray();
    median.Add(natives[0].GetDoubleValue());
    calls.Add(1000.0 / (natives[1].GetDoubleValue() / 1000.0));

    browser->GetMainFrame()->LoadURL(L"http://client/fetch.htm");
    if (!StepUntil(runtime, [&] { return client->reports.count(L"fetch") != 0; }))
      return 1;
    const ScriptValue::Array& fetched = client->reports[L"fetch"].GetArray();
    requests.Add(1000.0 / (fetched[0].GetDoubleValue() / 1000.0));
    pss.Add(sampler.Peak() / 1024.0);
    sampler.Watch(0);
    runtime.Shutdown();

    if (round % 2 == 0) {
      bare = BareFirstPage(sampler, folder / ("bare" + std::to_string(round)), url);
      bare_pss.Add(sampler.Peak() / 1024.0);
    }
    if (bare < 0) {
      std::fprintf(stderr, "PageBench: the bare browser failed\n");
      return 1;
    }
    bare_start.Add(bare);
    ratio.Add(first / bare);
  }
  std::printf("%d rounds\n", rounds);
  start.Print("start to first page loaded", "s ", "", 3);
  bare_start.Print("  bare chromium --dump-dom", "s ", "", 3);
  ratio.Print("  ratio", "x ", "(goal within 1.2x)", 2);
  median.Print("native call, median", "ms", "(goal < 2 ms)", 3);
  calls.Print("native calls per second", "  ", "", 0);
  requests.Print("client requests per second", "  ", "(goal >= 500)", 0);
  pss.Print("peak PSS of the browser", "MB", "(goal < 300 MB)");
  bare_pss.Print("  bare chromium --dump-dom", "MB", "");
  return 0;
}
