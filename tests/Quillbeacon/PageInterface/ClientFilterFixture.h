#pragma once
// The pages' own API, asked as the page engine asks it: through the application's scheme
// handler, on a thread that is not the UI thread, with the application signed in (or not)
// against the fake web service, and the contact importer the project builds (or a stand-in).

#include "Quillbeacon/PageInterface/ClientFilter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibWin32/RegistryKey.h"
#include "Platform/InProcessBrowser/InProcessBrowser.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Servers/FakeAccounts.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon::ClientFilterTesting {

using Platform::BrowserRequest;
using Platform::InProcessBrowserRuntime;
using Testing::PumpMessages;
using Testing::PumpUntil;

inline constexpr const char* kEmail = "ann@example.com";
inline constexpr const char* kToken = "s3cret-token";
inline constexpr const char* kPassword = "correct-horse-battery";
inline constexpr const char* kPhotoA = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
inline constexpr const char* kPhotoB = "0c6d1a52-4b5e-4f7a-9f0e-2d6c1b7a3e90";
inline constexpr const char* kBundle = "{A3C1E2B4-5D6F-4789-8ABC-DEF012345678}";

inline std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

inline std::string BundleJson(const std::string& guid, const std::vector<std::string>& photos) {
  std::string list;
  for (const std::string& photo : photos)
    list += (list.empty() ? "" : ",") + std::string("{\"photo_guid\":") + Quoted(photo) + "}";
  return "{\"bundle_guid\":" + Quoted(guid) +
         ",\"summary_data\":{\"photo_count\":" + std::to_string(photos.size()) +
         ",\"summary_message\":\"Holiday\"},\"photos\":[" + list + "]}";
}

inline std::size_t Count(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

// One exchange of a table: what the page asks and what it must get.
struct Exchange {
  std::string method;
  std::string route;  // after "/client"
  std::string body;
  std::string status_and_type;  // "<status> <content type>", the type empty when none is set
  std::string answer;
  std::vector<std::pair<std::wstring, std::wstring>> headers = {};
};

inline std::string Describe(const InProcessBrowserRuntime::FetchResult& result) {
  return std::to_string(result.status) + " " + ToUtf8(result.mime_type);
}

// Every file under the folder that holds the text.
inline std::vector<std::filesystem::path> FilesHolding(const std::filesystem::path& folder,
                                                       const std::string& text) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && Testing::ReadFile(entry.path()).find(text) != std::string::npos)
      found.push_back(entry.path());
  }
  return found;
}

class ClientFilterTest : public testing::Test {
 protected:
  ClientFilterTest() {
    environment_.Set("no_proxy", "*");
    environment_.Set("NO_PROXY", "*");
    Testing::WriteFile(program_ / "service.ini",
                       "127.0.0.1 " + std::to_string(service_.port()) + " clear\n");
    accounts_.Add(kEmail, kToken);
    accounts_.SetPassword(kEmail, kPassword);
    service_.SetHandler(std::ref(accounts_));
  }
  ~ClientFilterTest() override {
    application_.reset();
    service_.SetHandler(nullptr);
  }

  // The application, signed in with stored credentials when asked; its scheme handler serves
  // the runtime, with a client filter whose uploader start is counted.
  void Start(bool signed_in, const char* importer = NAMESIFTER) {
    std::filesystem::create_symlink(importer, program_ / "Namesifter");
    if (signed_in)
      Config::SaveCredentials(FromUtf8(kEmail), FromUtf8(kToken));
    application_.emplace(program_environment_);
    auto client = std::make_shared<ClientFilter>(program_environment_, Application::GetPageHost(),
                                                 [this] { ++uploads_started_; });
    struct Factory : Platform::BrowserSchemeHandlerFactory {
      Factory(Application& application, std::shared_ptr<SchemeFilter> client)
          : application(application), client(std::move(client)) {}
      std::shared_ptr<Platform::BrowserSchemeHandler> Create(const std::wstring&,
                                                             const std::wstring&) override {
        const std::shared_ptr<SchemeHandler> handler = application.scheme_handler();
        return std::make_shared<SchemeHandler::TaskHandler>(handler->service_filter(), client,
                                                            handler->resource_filter());
      }
      Application& application;
      std::shared_ptr<SchemeFilter> client;
    };
    runtime_.RegisterScheme(L"http", L"client", true,
                            std::make_shared<Factory>(*application_, client));
    if (signed_in) {
      ASSERT_TRUE(PumpUntil([&] { return application_->GetUserSession() != nullptr; }));
      // The uploader made at sign-in looks at the queue once; the routes' own start is counted
      // above instead of run, so what a test queues afterwards stays in the queue.
      ASSERT_TRUE(PumpUntil([&] {
        const BundleUploader* uploader = application_->service()->uploader();
        return uploader != nullptr && !uploader->working();
      }));
    }
  }

  // One request as the runtime makes it: on a thread of its own, never the UI thread.
  InProcessBrowserRuntime::FetchResult Fetch(
      const std::string& method, const std::string& route, const std::string& body = "",
      std::vector<std::pair<std::wstring, std::wstring>> headers = {}) {
    BrowserRequest request;
    request.method = FromUtf8(method);
    request.url = L"http://client/client" + FromUtf8(route);
    request.headers = std::move(headers);
    if (!body.empty())
      request.post_data = {body};
    Testing::Watchdog watchdog("a request of the client filter");
    return std::async(std::launch::async, [&] { return runtime_.Fetch(request); }).get();
  }

  void Check(const std::vector<Exchange>& table) {
    for (const Exchange& exchange : table) {
      const auto result = Fetch(exchange.method, exchange.route, exchange.body, exchange.headers);
      const std::string label = exchange.method + " " + exchange.route + " " + exchange.body;
      EXPECT_EQ(Describe(result), exchange.status_and_type) << label;
      EXPECT_EQ(result.body, exchange.answer) << label;
    }
  }

  std::string StatusCounts() { return Fetch("GET", "/status_counts").body; }

  std::size_t RequestsTo(const std::string& path) const {
    std::size_t count = 0;
    for (const Testing::RecordedRequest& request : service_.Requests())
      count += request.path == path ? 1 : 0;
    return count;
  }

  Testing::TempEnvironment environment_;
  Testing::TempFolder program_;
  // The program's configuration is that of the program folder above.
  const Environment program_environment_{std::make_shared<Configuration>(program_.path())};
  Testing::LogCapture log_;
  Testing::FakeWebService service_;
  Testing::FakeAccounts accounts_{ToUtf8(service_.BaseUrl())};
  std::optional<Application> application_;
  InProcessBrowserRuntime runtime_;
  std::atomic<int> uploads_started_{0};
};

}  // namespace Quillbeacon::ClientFilterTesting
