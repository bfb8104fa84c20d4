// The program's page windows on a display (a private Xvfb), with a warm browser: the time from
// asking the runtime for a window, as the page windows do, to its page painted (two animation
// frames after load, reported by the page through a native), and the memory of the browser
// (PSS summed over the browser and every process below it, sampled every 100 ms through the run;
// and the memory that is its own, each page counted once, at the end of each settled window)
// with one and with three page windows open.
//
//   PageWindowBench [rounds]    (default 10)
//
// A round opens a window and closes it again, so each starts with the same windows open; the
// first window of the run only warms the browser and is not counted. Like the program, a window
// is shown once its page has loaded.
//
// Goals: a window painted under 300 ms, under 300 MB PSS with one window open and under 450 MB
// with three. Build without
// sanitizers for figures worth reading.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers/TempFolder.h"
#include "Helpers/Xvfb.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Servers/StringBodyHandler.h"
#include "Spread.h"
#include "TreePss.h"

using namespace Quillbeacon::Platform;
using Clock = std::chrono::steady_clock;

namespace {

const char kPage[] = R"(<html><head><title>Window</title></head><body>
<h1>A page window</h1><p>Some text, a list and a picture's place.</p>
<ul><li>one</li><li>two</li><li>three</li></ul><div style="width:200px;height:150px;background:#48c"></div>
<script>
  addEventListener('load', function () {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { painted(); });
    });
  });
</script></body></html>)";

class Server : public BrowserSchemeHandlerFactory {
  class Handler : public Quillbeacon::Testing::StringBodyHandler {
   public:
    bool ProcessRequest(const BrowserRequest&, std::wstring&, BrowserResponse& response,
                        std::int64_t& length) override {
      response.mime_type = L"text/html";
      response.status = 200;
      length = Serve(kPage);
      return true;
    }
  };

 public:
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<Handler>();
  }
};

// One page window: shown once loaded, as the program's windows are; counts its page's paints.
class Window : public BrowserClient, public NativeHandler {
 public:
  bool Execute(const std::wstring&, const std::vector<ScriptValue>&, ScriptValue&,
               std::wstring&) override {
    painted = true;
    return true;
  }
  BrowserRetVal HandleJSBinding(const std::shared_ptr<BrowserHost>&,
                                const std::shared_ptr<BrowserFrame>&,
                                ScriptWindow& window) override {
    window.SetFunction(L"painted", std::shared_ptr<NativeHandler>(std::shared_ptr<void>(), this));
    return RV_CONTINUE;
  }
  BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>& browser,
                              const std::shared_ptr<BrowserFrame>&, int) override {
    browser->ShowWindow(true);
    return RV_CONTINUE;
  }
  BrowserRetVal HandleBeforeWindowClose(const std::shared_ptr<BrowserHost>&) override {
    closed = true;
    return RV_CONTINUE;
  }
  std::shared_ptr<BrowserHost> browser;
  bool painted = false;
  bool closed = false;
};

// Memory samples, taken every 100 ms while the browser runs, per number of windows open.
struct Sampler {
  explicit Sampler(ChromiumBrowserRuntime& runtime) : runtime(runtime) {}
  void Tick(int windows) {
    if (Clock::now() < next)
      return;
    next = Clock::now() + std::chrono::milliseconds(100);
    samples[windows].push_back(Quillbeacon::Bench::TreePss(runtime.process_id()));
  }
  // Slower to read than PSS: only while no window is being timed.
  void TakeOwn(int windows) {
    if (const long kilobytes = Quillbeacon::Bench::TreeOwnMemory(runtime.process_id());
        kilobytes >= 0) {
      own[windows].push_back(kilobytes);
    }
  }
  ChromiumBrowserRuntime& runtime;
  Clock::time_point next;
  std::map<int, std::vector<long>> samples;
  std::map<int, std::vector<long>> own;
};

template <typename Condition>
bool StepUntil(ChromiumBrowserRuntime& runtime, Sampler& sampler, int windows, Condition done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    runtime.WaitForWork(10);
    runtime.DoMessageLoopWork();
    sampler.Tick(windows);
  }
  return true;
}

// Asks for a window and steps until its page has painted; the time it took in ms, or -1.
double Open(ChromiumBrowserRuntime& runtime, Sampler& sampler, int windows_open,
            std::shared_ptr<Window>& window) {
  window = std::make_shared<Window>();
  BrowserWindowInfo info;
  info.x = 40 + 30 * windows_open;
  info.y = 40 + 30 * windows_open;
  info.width = 640;
  info.height = 480;
  const auto asked = Clock::now();
  window->browser = runtime.CreateBrowserSync(info, window, L"http://client/window.htm");
  if (!StepUntil(runtime, sampler, windows_open + 1, [&] { return window->painted; }))
    return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
}

bool Close(ChromiumBrowserRuntime& runtime, Sampler& sampler, int windows_open, Window& window) {
  window.browser->CloseBrowser();
  return StepUntil(runtime, sampler, windows_open, [&] { return window.closed; });
}

void Settle(ChromiumBrowserRuntime& runtime, Sampler& sampler, int windows_open) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  StepUntil(runtime, sampler, windows_open, [&] { return Clock::now() >= until; });
  sampler.TakeOwn(windows_open);
}

double MegaBytes(long kilobytes) {
  return static_cast<double>(kilobytes) / 1024.0;
}

int Fail(const char* what) {
  std::fprintf(stderr, "PageWindowBench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!Quillbeacon::Testing::Xvfb::Available())
    return Fail("Xvfb, xwininfo or xprop is not installed");
  Quillbeacon::Testing::TempEnvironment env;
  Quillbeacon::Testing::Xvfb display(env);
  ChromiumBrowserOptions options;
  options.profile_folder = env.home() / "profile";
  options.headless = false;
  if (::geteuid() == 0)
    options.extra_arguments = {"--test-type"};  // no warning bar over the page as root
  ChromiumBrowserRuntime runtime(options);
  runtime.RegisterScheme(L"http", L"client", true, std::make_shared<Server>());
  Sampler sampler(runtime);

  // Warm: the browser has opened a page window and closed it.
  std::shared_ptr<Window> first;
  if (Open(runtime, sampler, 0, first) < 0 || !Close(runtime, sampler, 0, *first))
    return Fail("the first window did not paint or close");
  sampler.samples.clear();

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    std::shared_ptr<Window> window;
    const double ms = Open(runtime, sampler, 0, window);
    if (ms < 0)
      return Fail("a window did not paint");
    times.push_back(ms);
    Settle(runtime, sampler, 1);
    if (!Close(runtime, sampler, 0, *window))
      return Fail("a window did not close");
  }

  std::vector<std::shared_ptr<Window>> three(3);
  for (int i = 0; i < 3; ++i) {
    if (Open(runtime, sampler, i, three[static_cast<std::size_t>(i)]) < 0)
      return Fail("one of three windows did not paint");
  }
  Settle(runtime, sampler, 3);
  runtime.Shutdown();

  using Quillbeacon::Bench::Columns;
  using Quillbeacon::Bench::SpreadOf;
  std::printf("window asked to painted, warm (%d rounds)\n", rounds);
  std::printf("  %s   (goal < 300 ms)\n", Columns(SpreadOf(times), 1, "ms").c_str());
  for (const int windows : {1, 3}) {
    for (const bool own : {false, true}) {
      const std::vector<long>& samples = own ? sampler.own[windows] : sampler.samples[windows];
      if (samples.empty())
        continue;
      std::vector<double> megabytes;
      for (const long kilobytes : samples)
        megabytes.push_back(MegaBytes(kilobytes));
      std::printf("%s with %d page window%s open (%zu samples)\n",
                  own ? "Own memory, each page once," : "PSS", windows, windows == 1 ? "" : "s",
                  samples.size());
      std::printf("  %s%s\n", Columns(SpreadOf(megabytes), 1, "MB").c_str(),
                  windows == 3 ? "   (goal < 450 MB)" : "   (goal < 300 MB)");
    }
  }
  return 0;
}
