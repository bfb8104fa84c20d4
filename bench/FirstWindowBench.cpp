// The first window on a display (a private Xvfb): from asking for the sign-in window while no
// browser runs (the program's normal case: its browser ends a while after its last window) to
// the sign-in page painted, paired with a bare `chromium --app=URL` of the same page started the
// same way. The engine is driven as the program drives it: its life in a PageEngine, stepped by
// the UI thread's message loop when its wake descriptor says so. Then a second window, with the
// browser warm, timed from asking for it to its page painted. Rounds alternate which side goes
// first. Each side keeps its profile from round to round, as a program started again does; a
// first round of each side only makes the profile.
//
//   FirstWindowBench [rounds]    (default 10)
//
// Both sides show the program's sign-in page with its style sheet and script: the engine's from
// "http://client" through the program's scheme handler, the bare browser's from a loopback
// server. The page asks its own origin for "/painted" two animation frames after load, and the
// time is taken when that request arrives, the same way for both. The engine's window is shown
// once its page has loaded, as the program's windows are. Memory: the peak PSS of each side's
// processes (the browser and every process below it), sampled every 50 ms through each round.
//
// Goals: the first window within 1.2x of the bare browser; the second under 300 ms. Build
// without sanitizers for figures worth reading.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers/TempFolder.h"
#include "Helpers/Xvfb.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Platform/Posix/Spawn.h"
#include "Platform/Windowing/Windowing.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/UserExperience/PageEngine.h"
#include "Servers/FakeWebService.h"
#include "Servers/StringBodyHandler.h"
#include "Spread.h"
#include "TreePss.h"

using namespace Quillbeacon::Platform;
using Quillbeacon::Testing::FakeAnswer;
using Quillbeacon::Testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

namespace {

const char kPainted[] = R"(<script>
addEventListener('load', function () {
  requestAnimationFrame(function () { requestAnimationFrame(function () { fetch('/painted'); }); });
});
</script>)";

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  return text.str();
}

// The pages both sides serve, by path, and when "/painted" was last asked for.
class Site {
 public:
  struct Page {
    std::string mime_type;
    std::string body;
  };

  explicit Site(const std::filesystem::path& pages) {
    std::string connect = ReadFile(pages / "connect.htm");
    connect.insert(connect.rfind("</body>"), kPainted);
    pages_["/connect.htm"] = {"text/html", connect};
    pages_["/framework/page.js"] = {"text/javascript", ReadFile(pages / "framework/page.js")};
    pages_["/framework/quillbeacon.css"] = {"text/css",
                                            ReadFile(pages / "framework/quillbeacon.css")};
    pages_["/client/profile/last_username"] = {"application/json", "\"\""};
  }

  // The page at a path; "/painted" is noted and answered empty.
  std::optional<Page> Get(const std::string& path) {
    if (path == "/painted") {
      std::function<void()> wake;
      {
        std::lock_guard<std::mutex> hold(lock_);
        painted_ = Clock::now();
        changed_.notify_all();
        wake = on_painted_;
      }
      if (wake)
        wake();
      return Page{"text/plain", ""};
    }
    auto found = pages_.find(path);
    if (found == pages_.end())
      return std::nullopt;
    return found->second;
  }

  void Reset() {
    std::lock_guard<std::mutex> hold(lock_);
    painted_.reset();
  }
  // Called on the request's thread when "/painted" arrives.
  void OnPainted(std::function<void()> wake) {
    std::lock_guard<std::mutex> hold(lock_);
    on_painted_ = std::move(wake);
  }
  std::optional<Clock::time_point> Painted() {
    std::lock_guard<std::mutex> hold(lock_);
    return painted_;
  }
  // Waits until painted or the deadline, whichever first.
  std::optional<Clock::time_point> WaitPainted(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_until(hold, deadline, [&] { return painted_.has_value(); });
    return painted_;
  }

 private:
  std::map<std::string, Page> pages_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> painted_;
  std::function<void()> on_painted_;
};

class Server : public BrowserSchemeHandlerFactory {
  class Handler : public Quillbeacon::Testing::StringBodyHandler {
   public:
    explicit Handler(Site& site) : site_(site) {}
    bool ProcessRequest(const BrowserRequest& request, std::wstring&, BrowserResponse& response,
                        std::int64_t& length) override {
      std::string path(request.url.begin() + 13, request.url.end());  // after "http://client"
      path = path.substr(0, path.find('?'));
      std::optional<Site::Page> page = site_.Get(path);
      response.status = page ? 200 : 404;
      response.mime_type =
          page ? std::wstring(page->mime_type.begin(), page->mime_type.end()) : L"text/plain";
      length = Serve(page ? page->body : std::string());
      return true;
    }

   private:
    Site& site_;
  };

 public:
  explicit Server(Site& site) : site_(site) {}
  std::shared_ptr<BrowserSchemeHandler> Create(const std::wstring&, const std::wstring&) override {
    return std::make_shared<Handler>(site_);
  }

 private:
  Site& site_;
};

class Window : public BrowserClient {
 public:
  BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>& browser,
                              const std::shared_ptr<BrowserFrame>& frame, int) override {
    if (frame->IsMain())
      browser->ShowWindow(true);
    return RV_CONTINUE;
  }
};

struct Result {
  double ms = -1;       // start to painted; -1 when it did not paint
  double warm_ms = -1;  // the second window: asked for to painted
  long peak_pss = 0;
};

constexpr std::chrono::seconds kBound{60};

// Runs the UI thread's message loop until the page has painted or the bound has passed.
std::optional<Clock::time_point> PumpUntilPainted(Site& site) {
  const auto deadline = Clock::now() + kBound;
  // Wakes the loop at the bound; "/painted" wakes it through the dispatcher.
  const UINT_PTR bound = WatchDescriptor(-1, 0, deadline, [](short) {});
  while (!site.Painted() && Clock::now() < deadline) {
    MSG message;
    if (!GetMessageW(&message))
      break;
    DispatchMessageW(&message);
  }
  UnwatchDescriptor(bound);
  return site.Painted();
}

Result RunEngine(Site& site, Quillbeacon::Dispatch& dispatch,
                 Quillbeacon::Bench::PeakSampler& sampler, const std::filesystem::path& profile) {
  site.Reset();
  site.OnPainted([&dispatch] { dispatch.Post([] {}); });
  Result result;
  Quillbeacon::PageEngine engine(
      dispatch,
      [&] {
        ChromiumBrowserOptions options;
        options.profile_folder = profile;
        options.headless = false;
        if (::geteuid() == 0)
          options.extra_arguments = {"--test-type"};  // no warning bar over the page as root
        auto runtime = std::make_shared<ChromiumBrowserRuntime>(options);
        sampler.Watch(runtime->process_id());
        return runtime;
      },
      [&] { BrowserRegisterScheme(L"http", L"client", true, std::make_shared<Server>(site)); },
      [](const std::exception& error) {
        std::fprintf(stderr, "FirstWindowBench: the engine failed: %s\n", error.what());
      });
  auto window = std::make_shared<Window>();
  BrowserWindowInfo info;
  info.x = 100;
  info.y = 100;
  info.width = 640;
  info.height = 480;
  const auto started = Clock::now();
  if (!engine.Start())
    return result;
  std::shared_ptr<BrowserHost> browser =
      CurrentBrowserRuntime()->CreateBrowserSync(info, window, L"http://client/connect.htm");
  if (std::optional<Clock::time_point> painted = PumpUntilPainted(site))
    result.ms = std::chrono::duration<double, std::milli>(*painted - started).count();

  // A second window while the first is open: the browser is warm.
  site.Reset();
  auto second_window = std::make_shared<Window>();
  info.x = 200;
  const auto asked = Clock::now();
  std::shared_ptr<BrowserHost> second =
      CurrentBrowserRuntime()->CreateBrowserSync(info, second_window, L"http://client/connect.htm");
  if (std::optional<Clock::time_point> painted = PumpUntilPainted(site))
    result.warm_ms = std::chrono::duration<double, std::milli>(*painted - asked).count();
  result.peak_pss = sampler.Peak();
  sampler.Watch(0);
  site.OnPainted(nullptr);
  return result;  // the engine ends with its scope
}

Result RunBare(Site& site, Quillbeacon::Bench::PeakSampler& sampler,
               const std::filesystem::path& profile, const std::string& url) {
  site.Reset();
  Result result;
  SpawnOptions spawn;
  spawn.program = "/usr/lib/chromium/chromium";
  spawn.arguments = {"--user-data-dir=" + profile.string(), "--no-first-run",
                     "--no-default-browser-check"};
  if (::geteuid() == 0)
    spawn.arguments.insert(spawn.arguments.end(), {"--no-sandbox", "--test-type"});
  spawn.arguments.push_back("--app=" + url);
  spawn.stdout_fd = spawn.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spawn.parent_death_signal = SIGKILL;
  const auto started = Clock::now();
  const pid_t pid = Spawn(spawn);
  ::close(spawn.stdout_fd);
  if (pid <= 0)
    return result;
  sampler.Watch(pid);
  if (std::optional<Clock::time_point> painted = site.WaitPainted(Clock::now() + kBound))
    result.ms = std::chrono::duration<double, std::milli>(*painted - started).count();
  result.peak_pss = sampler.Peak();
  sampler.Watch(0);
  ::kill(pid, SIGTERM);
  int status = 0;
  WaitForChild(pid, status);
  return result;
}

struct Figures {
  std::vector<double> values;
  void Add(double value) { values.push_back(value); }
  void Print(const char* what, const char* unit, int decimals = 1) {
    using namespace Quillbeacon::Bench;
    std::printf("  %-7s %s\n", what, Columns(SpreadOf(values), decimals, unit).c_str());
  }
};

int Fail(const char* what) {
  std::fprintf(stderr, "FirstWindowBench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!Quillbeacon::Testing::Xvfb::Available())
    return Fail("Xvfb, xwininfo or xprop is not installed");
  Quillbeacon::Testing::TempEnvironment env;
  env.Set("no_proxy", "*");
  Quillbeacon::Testing::Xvfb display(env);
  Site site(QUILLBEACON_PAGES_FOLDER);
  Quillbeacon::Testing::FakeWebService loopback;
  loopback.SetRecordBodies(false);
  loopback.SetHandler([&site](const RecordedRequest& request) {
    std::optional<Site::Page> page = site.Get(request.path);
    if (!page)
      return FakeAnswer().WithStatus(404);
    return FakeAnswer().WithBody(page->body).WithHeader("Content-Type", page->mime_type);
  });
  std::wstring base = loopback.BaseUrl();
  const std::string url = std::string(base.begin(), base.end()) + "/connect.htm";
  Quillbeacon::Bench::PeakSampler sampler;
  Quillbeacon::Dispatch dispatch;

  Figures engine_ms, bare_ms, ratio, warm_ms, engine_pss, bare_pss;
  for (int round = 0; round <= rounds; ++round) {
    Result engine, bare;
    if (round % 2 == 0) {
      engine = RunEngine(site, dispatch, sampler, env.home() / "engine");
      bare = RunBare(site, sampler, env.home() / "bare", url);
    } else {
      bare = RunBare(site, sampler, env.home() / "bare", url);
      engine = RunEngine(site, dispatch, sampler, env.home() / "engine");
    }
    if (engine.ms < 0 || engine.warm_ms < 0)
      return Fail("the engine's window did not paint");
    if (bare.ms < 0)
      return Fail("the bare browser's window did not paint");
    if (round == 0)
      continue;  // made the profiles
    engine_ms.Add(engine.ms);
    bare_ms.Add(bare.ms);
    ratio.Add(engine.ms / bare.ms);
    warm_ms.Add(engine.warm_ms);
    engine_pss.Add(static_cast<double>(engine.peak_pss) / 1024.0);
    bare_pss.Add(static_cast<double>(bare.peak_pss) / 1024.0);
  }
  std::printf("load average %s\n", ReadFile("/proc/loadavg").c_str());
  std::printf("start to the sign-in page painted (%d paired rounds)\n", rounds);
  engine_ms.Print("engine", "ms");
  bare_ms.Print("bare", "ms");
  ratio.Print("ratio", "x ", 2);
  std::printf("  (goal: ratio within 1.2x)\n");
  std::printf("a second window, warm: asked for to painted\n");
  warm_ms.Print("engine", "ms");
  std::printf("  (goal: under 300 ms)\n");
  std::printf("peak PSS of the browser's processes in a round\n");
  engine_pss.Print("engine", "MB");
  bare_pss.Print("bare", "MB");
  return 0;
}
