// One-photo bundles sent through the pages' "/client/bundle/send" by four senders at once, as
// pages would, to a signed-in application whose uploader drains them against the
// CountingService (in this process, on loopback). Each sender waits for its answer before it
// sends the next bundle; the uploader starts with the first. Per run it prints the bundles
// accepted per second (from the first send to the last answer) and drained per second (from the
// first send to an idle uploader with every bundle created, its photo sent and the bundle
// closed and completed), then min/median/max over the runs. Exits 1 when a send failed or the
// service did not get each bundle, photo and close exactly once.
//
//   BundleSendBench [RUNS [BUNDLES [DELAY_MS]]]  (defaults: 3 runs of 10,000 bundles, 0 ms)
//
// The photos (16 KiB each, so sent once at full size) are in the image cache before a run
// starts. The user's data goes to a temporary folder; the database is the program's, synced as
// the program syncs it.
//
// With DELAY_MS the service is that far away: its answers pass a relay that holds each for
// DELAY_MS (bench/DelayProxy.h). Each run is then paired with the uploader's requests alone:
// the same creations, photos and closes, one at a time through the program's HTTP layer and
// the same relay, with no queue; it prints the drain's time over theirs per run and
// min/median/max of that ratio.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CountingService.h"
#include "DelayProxy.h"
#include "Helpers/Messages.h"
#include "Helpers/TempFolder.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"
#include "LibPlugin/Config.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceRequest.h"
#include "LibWin32/Gdiplus.h"
#include "Quillbeacon/Application.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/PageInterface/SchemeFilter.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Spread.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 4;
constexpr std::size_t kPhotoBytes = 16 * 1024;
constexpr const wchar_t* kEmail = L"ann@example.com";

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string Guid(unsigned kind, unsigned index) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", kind, index);
  return text;
}

std::string BundleBody(const std::string& bundle, const std::string& photo) {
  return "{\"bundle_guid\":\"{" + bundle +
         "}\",\"summary_data\":{\"photo_count\":1,\"summary_message\":\"Holiday\"},"
         "\"photos\":[{\"photo_guid\":\"" +
         photo + "\"}],\"recipients\":\"bob@example.com\"}";
}

using Testing::PumpMessages;

// Pumps the UI thread's messages until the condition holds; false after ten minutes.
template <typename Condition>
bool PumpUntil(Condition condition) {
  const auto limit = Clock::now() + std::chrono::minutes(10);
  while (!condition()) {
    if (Clock::now() > limit)
      return false;
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The page's POST, answered by the application's own client filter.
int Send(SchemeFilter& filter, const std::string& body) {
  SchemeRequest request;
  request.method = L"POST";
  request.url = Internet::CrackUrl(L"http://client/client/bundle/send");
  request.headers[L"Content-Type"] = L"application/json";
  request.body << body;
  request.body_size = body.size();
  SchemeResponse response;
  try {
    filter(request, response);
  } catch (const RequestRefusedError& refusal) {
    return refusal.status();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "a send failed: %s\n", error.what());
    return 500;
  }
  return response.status;
}

struct Run {
  double accepted_per_s = 0;
  double drained_per_s = 0;
  double drain_s = 0;
  bool complete = false;
};

// What the uploader's requests need on their own: per bundle its creation, its photo and its
// close, one after another, as the uploader sends them. Seconds; negative when one failed.
double RequestsAlone(std::uint16_t port, const fs::path& photo, unsigned round, int bundles) {
  const std::wstring base = L"http://127.0.0.1:" + std::to_wstring(port);
  const auto url = [&](const wchar_t* path) {
    return MakeCredentialedUrl(base + path, kEmail, L"tok3n");
  };
  const auto start = Clock::now();
  try {
    for (int i = 0; i < bundles; ++i) {
      const unsigned index = static_cast<unsigned>(i);
      const json::Object request =
          json::Parse(FromUtf8(BundleBody(Guid(round, index), Guid(1, index))));
      PostServiceJson(url(L"/api/bundle"), request);
      json::Object params;
      params[L"photo_guid"] = FromUtf8(Guid(1, index));
      params[L"type"] = L"full";
      std::ifstream file(photo, std::ios::binary);
      PostServiceData(url(L"/api/photo"), params, file, kPhotoBytes, L"application/octet-stream");
      json::Object close;
      close[L"bundle_guid"] = request[L"bundle_guid"].AsString();
      PostServiceJson(url(L"/api/bundle/close"), close);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "a request alone failed: %s\n", error.what());
    return -1;
  }
  return Seconds(Clock::now() - start);
}

Run SendAndDrain(Application& application, Bench::CountingService& service, unsigned round,
                 int bundles) {
  service.Reset();
  const std::shared_ptr<SchemeFilter> filter = application.scheme_handler()->client_filter();
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::atomic<int> finished{0};
  std::vector<Clock::time_point> last_answer(kSenders);
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i; (i = next++) < bundles;) {
        const unsigned index = static_cast<unsigned>(i);
        if (Send(*filter, BundleBody(Guid(round, index), Guid(1, index))) != 200)
          ++failed;
      }
      last_answer[static_cast<std::size_t>(s)] = Clock::now();
      ++finished;
    });
  }
  // The UI thread serves what the sends post to it meanwhile.
  PumpUntil([&] { return finished == kSenders; });
  for (std::thread& sender : senders)
    sender.join();
  const auto accepted = *std::max_element(last_answer.begin(), last_answer.end());
  const auto closed = [&] {
    const auto counts = service.Counts();
    const auto found = counts.find("/api/bundle/close");
    return found != counts.end() && found->second.requests >= static_cast<std::uint64_t>(bundles);
  };
  const bool drained = PumpUntil([&] {
    const BundleUploader* uploader = application.service()->uploader();
    return closed() && uploader != nullptr && !uploader->working();
  });
  const auto end = Clock::now();

  Run run;
  run.accepted_per_s = bundles / Seconds(accepted - start);
  run.drained_per_s = bundles / Seconds(end - start);
  run.drain_s = Seconds(end - start);
  const auto counts = service.Counts();
  const auto requests = [&](const char* route) {
    const auto found = counts.find(route);
    return found == counts.end() ? 0 : found->second.requests;
  };
  const auto expected = static_cast<std::uint64_t>(bundles);
  json::Array left;
  application.GetUserSession()->work_queue().GetBundles(left);
  run.complete = failed == 0 && drained && requests("/api/bundle") == expected &&
                 requests("/api/photo") == expected && requests("/api/bundle/close") == expected &&
                 left.Size() == 0;
  std::printf("run %u: %d bundles accepted in %.2f s (%.0f/s), drained in %.2f s (%.0f/s)%s\n",
              round, bundles, Seconds(accepted - start), run.accepted_per_s, Seconds(end - start),
              run.drained_per_s, run.complete ? "" : "  INCOMPLETE");
  if (!run.complete)
    std::printf("  failed sends %d, counts %s, bundles left %zu\n", failed.load(),
                service.CountsJson().c_str(), left.Size());
  std::fflush(stdout);
  return run;
}

int Main(int runs, int bundles, int delay_ms) {
  // A home of its own, removed at the end.
  Testing::TempEnvironment home;
  home.Set("no_proxy", "*");
  home.Set("NO_PROXY", "*");
  const fs::path& root = home.home();

  Bench::CountingService service;
  std::optional<Bench::DelayProxy> far;
  if (delay_ms > 0)
    far.emplace(service.port(), std::chrono::milliseconds(delay_ms));
  const std::uint16_t port = far ? far->port() : service.port();
  const fs::path program = root / "program";
  fs::create_directories(program);
  std::ofstream(program / "service.ini") << "127.0.0.1 " << port << " clear\n";
  // The pages and resources built beside this program.
  const fs::path built = fs::read_symlink("/proc/self/exe").parent_path();
  for (const char* name : {"quillbeacon.ui", "resources"})
    fs::create_symlink(built / name, program / name);
  const fs::path photo = root / "photo.jpg";
  {
    std::string bytes(kPhotoBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 131) & 0xff);
    bytes[0] = static_cast<char>(0xff);
    bytes[1] = static_cast<char>(0xd8);
    std::ofstream(photo, std::ios::binary) << bytes;
  }

  std::vector<Run> results;
  std::vector<double> ratios;
  {
    GdiplusLibrary images;
    const Environment environment{std::make_shared<Configuration>(program)};
    Config::SaveCredentials(kEmail, L"tok3n");
    Application application(environment);
    if (!PumpUntil([&] {
          const BundleUploader* uploader =
              application.service() != nullptr ? application.service()->uploader() : nullptr;
          return application.GetUserSession() != nullptr && uploader != nullptr &&
                 !uploader->working();
        })) {
      std::fprintf(stderr, "the application did not sign in\n");
      return 1;
    }
    const std::shared_ptr<UserSession> session = application.GetUserSession();
    // No status window after each send: the run measures the queue, not the page engine.
    session->preferences().Set(L"showStatus", L"false");
    json::Array photos;
    for (int i = 0; i < bundles; ++i) {
      json::Object entry;
      entry[L"photo_guid"] = FromUtf8(Guid(1, static_cast<unsigned>(i)));
      entry[L"url"] = L"file://" + FromPath(photo);
      photos.Insert(entry);
    }
    session->CachePhotos(photos);
    for (int i = 0; i < bundles; ++i)
      session->LoadImage(FromUtf8(Guid(1, static_cast<unsigned>(i))));

    for (int r = 0; r < runs; ++r) {
      const unsigned round = static_cast<unsigned>(2 + r);
      results.push_back(SendAndDrain(application, service, round, bundles));
      if (!far)
        continue;
      // The same bundles again, by other guids, as requests alone.
      service.Reset();
      const double alone = RequestsAlone(port, photo, round + 1000, bundles);
      results.back().complete = results.back().complete && alone > 0;
      ratios.push_back(results.back().drain_s / alone);
      std::printf("run %u: requests alone %.2f s, drain / requests alone %.3f\n", round, alone,
                  ratios.back());
      std::fflush(stdout);
    }
  }

  std::vector<double> accepted, drained;
  bool complete = true;
  for (const Run& run : results) {
    accepted.push_back(run.accepted_per_s);
    drained.push_back(run.drained_per_s);
    complete = complete && run.complete;
  }
  std::printf("%d runs of %d one-photo bundles, %d senders\n", runs, bundles, kSenders);
  std::printf("accepted bundles/s: %s\n", Bench::Columns(Bench::SpreadOf(accepted), 0).c_str());
  std::printf("drained bundles/s:  %s\n", Bench::Columns(Bench::SpreadOf(drained), 0).c_str());
  if (far) {
    std::printf("service %d ms away, drain / requests alone: %s (target at most 1.20)\n", delay_ms,
                Bench::Slashed(Bench::SpreadOf(ratios)).c_str());
  }
  return complete ? 0 : 1;
}

}  // namespace
}  // namespace Quillbeacon

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int bundles = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int delay_ms = argc > 3 ? std::atoi(argv[3]) : 0;
  if (argc > 4 || runs < 1 || bundles < 1 || delay_ms < 0) {
    std::fputs("usage: BundleSendBench [RUNS [BUNDLES [DELAY_MS]]]\n", stderr);
    return 2;
  }
  return Quillbeacon::Main(runs, bundles, delay_ms);
}
