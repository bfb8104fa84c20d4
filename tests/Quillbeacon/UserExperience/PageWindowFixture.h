#pragma once
// What the tests of the page windows share:
// - PageWindowTestContext and SendWindowTestContext: the program as the windows see it, each
//   answer a field the test may set (a test that needs another answer overrides the call);
// - ProgramPages: the program's pages ("http://client/<path>"), fixed texts by path, of which
//   the test may hold some until it lets them go;
// - TestWindow: a window of the program's own showing a page of the test's, recording what its
//   page did;
// - ChromiumWindowTest: a fixture with Chromium on a virtual X server of the test's own, serving
//   ProgramPages, skipped where either is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Helpers/TempFolder.h"
#include "Helpers/WaitScale.h"
#include "Helpers/Xvfb.h"
#include "Platform/Chromium/ChromiumBrowser.h"
#include "Quillbeacon/UserExperience/BasicCefWindow.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Quillbeacon/UserExperience/PixparcelWindow.h"
#include "Servers/StringBodyHandler.h"

namespace Quillbeacon::Testing {

class PageWindowTestContext : public PageWindowContext {
 public:
  std::wstring ServiceUrl() override { return service_url; }
  std::wstring UserHeader() override { return user_header; }
  std::wstring BrowserSessionUrl(const std::wstring& target) override { return target; }
  std::wstring ClientId() override { return L"c-1"; }
  std::filesystem::path ProgramFolder() override { return program_folder; }
  bool LoadContent(const std::wstring&, std::string&) override { return false; }
  void* ProgramIcon() override { return icon; }
  void ShowSupport() override {}
  void StopValidateCheck() override {}
  void MarkVersionsSeen() override { ++versions_seen; }
  void OnTrayClick() override {}

  std::wstring service_url = L"http://127.0.0.1:1";  // refuses
  std::wstring user_header;
  std::filesystem::path program_folder = "/nowhere";
  void* icon = nullptr;
  int versions_seen = 0;
};

class SendWindowTestContext : public PageWindowTestContext, public SendWindowContext {
 public:
  std::shared_ptr<UserSession> Session() override { return session; }
  ConnectionWatch* Monitor() override { return monitor; }
  void ShowStatus() override { ++status_shown; }

  std::shared_ptr<UserSession> session;
  ConnectionWatch* monitor = nullptr;
  int status_shown = 0;
};

// Answers each path with its text, and any other with 404 "<title>missing</title>"; the query
// is not part of the path. A held path is answered once the test releases it (or at the end of
// the test, as ChromiumWindowTest does).
class ProgramPages : public Platform::BrowserSchemeHandlerFactory {
 public:
  std::shared_ptr<Platform::BrowserSchemeHandler> Create(const std::wstring&,
                                                         const std::wstring&) override {
    return std::make_shared<Handler>(*this);
  }

  void Hold(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(lock_);
    held_.insert(path);
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      held_.clear();
    }
    changed_.notify_all();
  }
  // Whether the path has been asked for.
  bool Requested(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::find(requested_.begin(), requested_.end(), path) != requested_.end();
  }

  // Set before the browser asks for them.
  std::map<std::wstring, std::string> pages;

 private:
  class Handler : public StringBodyHandler {
   public:
    explicit Handler(ProgramPages& pages) : pages_(pages) {}
    bool ProcessRequest(const Platform::BrowserRequest& request, std::wstring&,
                        Platform::BrowserResponse& response, std::int64_t& length) override {
      std::wstring path = request.url.substr(std::wstring(L"http://client").size());
      path = path.substr(0, path.find(L'?'));
      {
        std::unique_lock<std::mutex> hold(pages_.lock_);
        pages_.requested_.push_back(path);
        pages_.changed_.wait(hold, [&] { return pages_.held_.count(path) == 0; });
      }
      const auto found = pages_.pages.find(path);
      response.status = found != pages_.pages.end() ? 200 : 404;
      response.mime_type = L"text/html";
      length = Serve(found != pages_.pages.end() ? found->second : "<title>missing</title>");
      return true;
    }

   private:
    ProgramPages& pages_;
  };

  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::wstring> held_;
  std::vector<std::wstring> requested_;
};

class TestWindow : public BasicCefWindow {
 public:
  TestWindow(PageWindowContext& context, std::wstring page)
      : BasicCefWindow(context), page_(std::move(page)) {}
  std::wstring Page() const override { return page_; }
  Platform::DWORD Style() const override { return kDialogStyle; }
  Platform::BrowserRetVal HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                        int http_status) override {
    if (frame && frame->IsMain())
      loaded = frame->GetURL();
    last_status = http_status;
    return BasicCefWindow::HandleLoadEnd(browser, frame, http_status);
  }
  Platform::BrowserRetVal HandleTitleChange(const BrowserPtr& browser,
                                            const std::wstring& text) override {
    title = text;
    return BasicCefWindow::HandleTitleChange(browser, text);
  }
  Platform::BrowserRetVal HandleBeforeMenu(const BrowserPtr& browser,
                                           const Platform::BrowserMenuInfo& menu) override {
    menus.push_back(menu);
    return BasicCefWindow::HandleBeforeMenu(browser, menu);
  }
  Platform::BrowserRetVal HandleConsoleMessage(const BrowserPtr& browser,
                                               const std::wstring& message,
                                               const std::wstring& source, int line) override {
    console.push_back(message + L" @" + source + L":" + std::to_wstring(line));
    return BasicCefWindow::HandleConsoleMessage(browser, message, source, line);
  }

  // The address of the main frame's last finished load: the empty page every window starts
  // with finishes first, and a script sent before the page itself has loaded is not run.
  std::wstring loaded;
  int last_status = 0;
  std::wstring title;
  std::vector<Platform::BrowserMenuInfo> menus;
  std::vector<std::wstring> console;

 private:
  std::wstring page_;
};

class ChromiumWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/lib/chromium/chromium", X_OK) != 0 || !Xvfb::Available())
      GTEST_SKIP() << "chromium or Xvfb is not installed";
    if (WithWindowManager() && !Xvfb::WindowManagerAvailable())
      GTEST_SKIP() << "openbox is not installed";
    display_ = std::make_unique<Xvfb>(env_);
    if (WithWindowManager())
      display_->StartWindowManager();
    Platform::ChromiumBrowserOptions options;
    ASSERT_FALSE(options.headless) << "a display is set: the windows are real";
    options.profile_folder = env_.home() / "profile";
    // As root the browser runs without its sandbox and would say so in a bar over the page.
    options.extra_arguments = {"--test-type"};
    BeforeBrowser(options);
    runtime_ = std::make_shared<Platform::ChromiumBrowserRuntime>(options);
    runtime_->RegisterScheme(L"http", L"client", true, pages_);
    Platform::BrowserInitialize(runtime_);
  }
  void TearDown() override {
    pages_->Release();
    if (runtime_)
      Platform::BrowserShutdown();
    runtime_.reset();
    display_.reset();
  }

  // Whether the windows are managed, as on a user's desktop.
  virtual bool WithWindowManager() const { return false; }
  // What the fixture sets before the browser starts: its options, the context, the pages.
  virtual void BeforeBrowser(Platform::ChromiumBrowserOptions&) {}

  // Steps the runtime until the condition holds; false after 30 s (scaled).
  template <typename Condition>
  bool StepUntil(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(30));
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      runtime_->WaitForWork(50);
      runtime_->DoMessageLoopWork();
    }
    return true;
  }
  // The window with that title once the server has it (and the condition holds for it).
  template <typename Condition>
  std::optional<Xvfb::Window> WindowWhen(const std::string& title, Condition holds) {
    std::optional<Xvfb::Window> found;
    StepUntil([&] {
      found = display_->Find(title);
      return found && holds(*found);
    });
    return found && holds(*found) ? found : std::nullopt;
  }
  // The window with that title once the server shows it.
  std::optional<Xvfb::Window> WindowNamed(const std::string& title) {
    return WindowWhen(title, [](const Xvfb::Window& w) { return w.viewable; });
  }

  TempEnvironment env_;
  std::unique_ptr<Xvfb> display_;
  std::shared_ptr<ProgramPages> pages_ = std::make_shared<ProgramPages>();
  std::shared_ptr<Platform::ChromiumBrowserRuntime> runtime_;
};

}  // namespace Quillbeacon::Testing
