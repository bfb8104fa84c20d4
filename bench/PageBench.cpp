// The page engine, headless: start to first page loaded; a page calling a native 1,000 times
// (median per call as the page measures it, and calls per second); a page fetching 1,000 small
// "http://client" answers (requests per second); the browser's processes' peak memory (PSS,
// summed over the browser and every process below it, sampled after each phase).
//
//   PageBench [rounds]    (default 3; the best round of each figure is reported)
//
// Goals: first page under 1.0 s, a native call under 2 ms median, at least 500 requests per
// second, under 400 MB PSS. Build without sanitizers for figures worth reading.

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

#include "Platform/Chromium/ChromiumBrowser.h"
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
  class Handler : public BrowserSchemeHandler {
   public:
    bool ProcessRequest(const BrowserRequest& request, std::wstring&, BrowserResponse& response,
                        std::int64_t& length) override {
      const std::wstring path = request.url.substr(13);
      body_ = "{\"ok\":true}";
      response.mime_type = L"application/json";
      for (const auto& page : kPages) {
        if (path == std::wstring(page[0], page[0] + std::strlen(page[0]))) {
          body_ = page[1];
          response.mime_type = L"text/html";
        }
      }
      response.status = 200;
      length = static_cast<std::int64_t>(body_.size());
      return true;
    }
    void Cancel() override {}
    bool ReadResponse(void* buffer, int bytes_to_read, int& bytes_read) override {
      const std::size_t n = std::min(body_.size() - at_, static_cast<std::size_t>(bytes_to_read));
      if (n == 0)
        return false;
      std::memcpy(buffer, body_.data() + at_, n);
      at_ += n;
      bytes_read = static_cast<int>(n);
      return true;
    }

   private:
    std::string body_;
    std::size_t at_ = 0;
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

class Client : public BrowserClient, public NativeHandler {
 public:
  bool Execute(const std::wstring&, const std::vector<ScriptValue>& arguments, ScriptValue&,
               std::wstring&) override {
    if (arguments.size() == 2)
      reports[arguments[0].GetStringValue()] = arguments[1];
    return true;
  }
  BrowserRetVal HandleJSBinding(const std::shared_ptr<BrowserHost>&,
                                const std::shared_ptr<BrowserFrame>&,
                                ScriptWindow& window) override {
    window.SetFunction(L"report", std::shared_ptr<NativeHandler>(std::shared_ptr<void>(), this));
    return RV_CONTINUE;
  }
  BrowserRetVal HandleLoadEnd(const std::shared_ptr<BrowserHost>&,
                              const std::shared_ptr<BrowserFrame>&, int) override {
    ++loads;
    return RV_CONTINUE;
  }
  std::map<std::wstring, ScriptValue> reports;
  int loads = 0;
};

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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char folder_template[] = "/tmp/PageBench.XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  double best_start = 1e9, best_median = 1e9, best_calls = 0, best_requests = 0;
  long peak_pss = 0;
  for (int round = 0; round < rounds; ++round) {
    auto client = std::make_shared<Client>();
    const auto started = Clock::now();
    ChromiumBrowserOptions options;
    options.profile_folder = folder / ("profile" + std::to_string(round));
    ChromiumBrowserRuntime runtime(options);
    runtime.RegisterScheme(L"http", L"client", true, std::make_shared<Server>());
    runtime.RegisterExtension(L"qb", L"native function qb_nop();", std::make_shared<Nop>());
    std::shared_ptr<BrowserHost> browser =
        runtime.CreateBrowserSync({}, client, L"http://client/start.htm");
    if (!StepUntil(runtime, [&] { return client->loads > 0; }))
      return 1;
    best_start = std::min(best_start, Seconds(Clock::now() - started));
    peak_pss = std::max(peak_pss, Quillbeacon::Bench::TreePss(runtime.process_id()));

    browser->GetMainFrame()->LoadURL(L"http://client/natives.htm");
    if (!StepUntil(runtime, [&] { return client->reports.count(L"natives") != 0; }))
      return 1;
    const ScriptValue::Array& natives = client->reports[L"natives"].GetArray();
    best_median = std::min(best_median, natives[0].GetDoubleValue());
    best_calls = std::max(best_calls, 1000.0 / (natives[1].GetDoubleValue() / 1000.0));
    peak_pss = std::max(peak_pss, Quillbeacon::Bench::TreePss(runtime.process_id()));

    browser->GetMainFrame()->LoadURL(L"http://client/fetch.htm");
    if (!StepUntil(runtime, [&] { return client->reports.count(L"fetch") != 0; }))
      return 1;
    const ScriptValue::Array& fetched = client->reports[L"fetch"].GetArray();
    best_requests = std::max(best_requests, 1000.0 / (fetched[0].GetDoubleValue() / 1000.0));
    peak_pss = std::max(peak_pss, Quillbeacon::Bench::TreePss(runtime.process_id()));
    runtime.Shutdown();
  }
  std::filesystem::remove_all(folder);
  std::printf("start to first page loaded   %8.3f s      (goal < 1.0 s)\n", best_start);
  std::printf("native call, median          %8.3f ms     (goal < 2 ms)\n", best_median);
  std::printf("native calls per second      %8.0f\n", best_calls);
  std::printf("client requests per second   %8.0f        (goal >= 500)\n", best_requests);
  std::printf("peak PSS of the browser      %8.1f MB     (goal < 400 MB)\n", peak_pss / 1024.0);
  return 0;
}
