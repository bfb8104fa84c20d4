// The image cache's copies against the tools that do the same work, in one run: 100 photos of
// 4 MiB (made here) cached from "file://" URLs beside one `cp` of the same files, and 100
// cached from a loopback HTTP server beside one `curl` of the same URLs. The cache copies one
// photo at a time on the Dispatch worker, as it does for a bundle, and records each photo in
// its table.
//
//   ImageCacheBench [rounds]      (default 5)
//
// Each round sets the cache beside its tool, the one after the other (which goes first
// alternates from round to round), and the ratio of the pair is the round's figure; the
// rounds' ratios are reported with their min, median and max. Target: the cache within 1.2 x
// the time of cp, respectively curl. The cache's time includes
// the one synced commit that records the bundle's photos; it is also shown apart. Build without
// sanitizers for figures worth reading. Everything is written under a temporary folder.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Server.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/UserData/ImageCache.h"
#include "Servers/LoopbackServer.h"
#include "Spread.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPhotoSize = 4u << 20;
constexpr int kPhotos = 100;

// Serves the files of one folder over HTTP/1.1 with keep-alive on 127.0.0.1.
class FileServer {
 public:
  explicit FileServer(fs::path folder)
      : folder_(std::move(folder)),
        server_([this](Testing::LoopbackRequest& request, Testing::LoopbackConnection& connection) {
          return Serve(request, connection);
        }) {}
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + name;
  }

 private:
  bool Serve(const Testing::LoopbackRequest& request, Testing::LoopbackConnection& connection) {
    std::ifstream file(folder_ / request.path.substr(1), std::ios::binary);
    // One buffer per connection's thread, as a photo is read again and again.
    thread_local std::string body;
    body.resize(kPhotoSize);
    file.read(body.data(), static_cast<std::streamsize>(body.size()));
    const auto size = static_cast<std::size_t>(file.gcount());
    return connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                            "\r\n\r\n") &&
           connection.Write(std::string_view(body).substr(0, size));
  }

  fs::path folder_;
  // Last: stopped first, while the folder is still there.
  Testing::LoopbackServer server_;
};

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Runs the program by absolute path with its output discarded; answers the wall time.
double RunTool(const std::vector<std::string>& arguments) {
  const Quillbeacon::Platform::FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Quillbeacon::Platform::SpawnOptions options;
  options.program = arguments.front();
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  options.stdout_fd = null.get();
  const auto start = Clock::now();
  const pid_t pid = Quillbeacon::Platform::Spawn(options);
  if (pid < 0) {
    std::perror(options.program.c_str());
    std::exit(1);
  }
  int status = 0;
  Quillbeacon::Platform::WaitForChild(pid, status);
  const auto elapsed = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", options.program.c_str());
    std::exit(1);
  }
  return Seconds(elapsed);
}

std::string Guid(int round, int kind, int index) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", round * 16 + kind, index);
  return text;
}

struct CacheTimes {
  double total;   // from the bundle's arrival until every copy is done
  double record;  // of which recording the bundle's rows (one synced commit)
};

// Adds the photos as one bundle and measures until every copy is done.
CacheTimes CacheRun(ImageCache& cache,
                    const std::vector<std::pair<std::string, std::string>>& photos) {
  json::Array list;
  for (const auto& [id, url] : photos) {
    json::Object photo;
    photo[L"photo_guid"] = FromUtf8(id);
    photo[L"url"] = FromUtf8(url);
    list.Insert(photo);
  }
  const auto start = Clock::now();
  cache.Add(list);
  const double record = Seconds(Clock::now() - start);
  cache.WaitForQueuedTasksToExit();
  const CacheTimes elapsed{Seconds(Clock::now() - start), record};
  for (const auto& [id, url] : photos) {
    if (fs::file_size(cache.CachedPath(FromUtf8(id))) != kPhotoSize) {
      std::fprintf(stderr, "photo %s was not cached\n", id.c_str());
      std::exit(1);
    }
  }
  return elapsed;
}

int Main(int rounds) {
  char pattern[] = "/tmp/quillbeacon-imagecache-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return 1;
  const fs::path root = pattern;
  const fs::path sources = root / "sources";
  fs::create_directories(sources);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("no_proxy", "*", 1);

  std::mt19937_64 random(42);
  std::vector<std::string> names;
  {
    std::string bytes(kPhotoSize, '\0');
    for (int i = 0; i < kPhotos; ++i) {
      for (std::size_t j = 0; j < bytes.size(); j += 8) {
        const std::uint64_t value = random();
        std::memcpy(&bytes[j], &value, 8);
      }
      names.push_back("photo" + std::to_string(i) + ".jpg");
      std::ofstream(sources / names.back(), std::ios::binary).write(bytes.data(), bytes.size());
    }
  }
  FileServer server(sources);

  // Per round: the cache from files over cp, the copies alone over cp, and the same for http.
  std::vector<double> file_ratios, file_copy_ratios, http_ratios, http_copy_ratios;
  {
    Database::Server database;
    database.Open(FromPath(root / "Quillbeacon.dat"));
    Dispatch dispatch;
    // The program's environment, first read under the home set above.
    ImageCache cache(database, dispatch, Environment::Default());
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::pair<std::string, std::string>> files, downloads;
      for (int i = 0; i < kPhotos; ++i) {
        files.emplace_back(Guid(round, 1, i), "file://" + (sources / names[i]).string());
        downloads.emplace_back(Guid(round, 2, i), server.Url(names[i]));
      }
      const bool tool_first = round % 2 == 1;

      const fs::path cp_target = root / ("cp" + std::to_string(round));
      fs::create_directories(cp_target);
      std::vector<std::string> cp = {"/bin/cp"};
      for (const auto& name : names)
        cp.push_back((sources / name).string());
      cp.push_back(cp_target.string());
      double cp_time = tool_first ? RunTool(cp) : 0;
      const CacheTimes cache_file = CacheRun(cache, files);
      if (!tool_first)
        cp_time = RunTool(cp);

      const fs::path curl_target = root / ("curl" + std::to_string(round));
      fs::create_directories(curl_target);
      std::vector<std::string> curl = {"/usr/bin/curl", "-s", "-f"};
      for (const auto& name : names) {
        curl.push_back(server.Url(name));
        curl.push_back("-o");
        curl.push_back((curl_target / name).string());
      }
      double curl_time = tool_first ? RunTool(curl) : 0;
      const CacheTimes cache_http = CacheRun(cache, downloads);
      if (!tool_first)
        curl_time = RunTool(curl);

      std::printf(
          "round %d: cache from files %.3f s (recording %.3f s), cp %.3f s; "
          "cache from http %.3f s (recording %.3f s), curl %.3f s\n",
          round + 1, cache_file.total, cache_file.record, cp_time, cache_http.total,
          cache_http.record, curl_time);
      file_ratios.push_back(cache_file.total / cp_time);
      file_copy_ratios.push_back((cache_file.total - cache_file.record) / cp_time);
      http_ratios.push_back(cache_http.total / curl_time);
      http_copy_ratios.push_back((cache_http.total - cache_http.record) / curl_time);
      fs::remove_all(cp_target);
      fs::remove_all(curl_target);
    }
  }
  const auto spread = [](const std::vector<double>& ratios) {
    return Bench::Slashed(Bench::SpreadOf(ratios));
  };
  std::printf(
      "paired ratios, min/median/max of %d rounds: from files %s x cp (copies alone %s x); "
      "from http %s x curl (copies alone %s x); target 1.2 x\n",
      rounds, spread(file_ratios).c_str(), spread(file_copy_ratios).c_str(),
      spread(http_ratios).c_str(), spread(http_copy_ratios).c_str());
  fs::remove_all(root);
  return 0;
}

}  // namespace
}  // namespace Quillbeacon

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return Quillbeacon::Main(rounds);
}
