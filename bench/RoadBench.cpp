// The whole upload road of a user's bundles: 100 photos of 24 megapixels (about 7 MB each)
// recorded in the image cache from "file://" URLs and queued as 10 bundles of 10, then drained
// by the BundleUploader (screen-size copy, then full size, per photo) against the
// CountingService program on loopback. Prints the time from queueing to an empty queue and the
// counts per route; exits 1 when the service did not get every bundle, photo and close.
//
//   RoadBench PHOTO_FOLDER [COUNTING_SERVICE]
//
// The photos are made once into PHOTO_FOLDER and reused when present; COUNTING_SERVICE is the
// program's path, by default the one beside this program. bench/road-loop.sh does the same work
// with vipsthumbnail and curl; time both from outside, pair by pair. Target: the uploader
// within 1.0 x the loop's time, under 100 MiB peak. The user's data goes to a temporary folder.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "Helpers/Messages.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Gdiplus.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Platform/Windowing/Windowing.h"
#include "Quillbeacon/AddressChangeWatcher.h"
#include "Quillbeacon/BundleUploader.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPhotos = 100;
constexpr int kBundleSize = 10;
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string PhotoName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "photo-%03d.jpg", index);
  return name;
}

// A 6000 x 4000 JPEG of soft gradients under fine grain: the grain is what gives a camera
// photo its weight, about 7 MB at this quality.
bool MakePhoto(const fs::path& path, int index) {
  const fs::path partial = path.string() + ".part";
  std::FILE* file = std::fopen(partial.c_str(), "wbe");
  if (file == nullptr)
    return false;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = kWidth;
  info.image_height = kHeight;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 88, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(kWidth) * 3);
  std::uint64_t state = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(index + 1);
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < kWidth; ++x) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      const int grain = static_cast<int>(state & 31) - 16;
      const int base[3] = {(x / 24 + index * 7) % 256, (y / 16 + index * 13) % 256,
                           ((x + y) / 40 + index * 29) % 256};
      for (int c = 0; c < 3; ++c)
        row[static_cast<std::size_t>(x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(base[c] + grain, 0, 255));
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  const bool written = std::fclose(file) == 0;
  std::error_code error;
  if (written)
    fs::rename(partial, path, error);
  return written && !error;
}

// Makes the photos that are missing, a few at a time.
bool MakePhotos(const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<int> missing;
  for (int i = 0; i < kPhotos; ++i) {
    if (!fs::exists(folder / PhotoName(i)))
      missing.push_back(i);
  }
  if (missing.empty())
    return true;
  std::printf("making %zu photos in %s\n", missing.size(), folder.c_str());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> makers;
  for (int t = 0; t < 3; ++t) {
    makers.emplace_back([&] {
      for (std::size_t i; (i = next++) < missing.size();) {
        if (!MakePhoto(folder / PhotoName(missing[i]), missing[i]))
          failed = true;
      }
    });
  }
  for (auto& maker : makers)
    maker.join();
  return !failed;
}

// The CountingService program as a child, on an ephemeral port.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& program) {
    Platform::FileDescriptor write_end;
    if (!Platform::MakePipe(output_, write_end))
      return;
    Platform::SpawnOptions options;
    options.program = fs::absolute(program).string();
    options.stdout_fd = write_end.get();
    pid_ = Platform::Spawn(options);
    write_end.Close();
    if (pid_ < 0) {
      output_.Close();
      return;
    }
    // "CountingService: serving http://127.0.0.1:N"
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(output_.get(), &c, 1) == 1)
      line += c;
    const std::size_t colon = line.rfind(':');
    if (colon != std::string::npos)
      port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      Platform::WaitForChild(pid_, status);
    }
  }
  std::uint16_t port() const { return port_; }
  std::wstring BaseUrl() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

  // "GET /counts", answered as JSON; empty when it fails.
  std::string Counts() const {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    std::string answer;
    if (socket >= 0 &&
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET /counts HTTP/1.1\r\nConnection: close\r\n\r\n";
      if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(socket, buffer, sizeof buffer, 0)) > 0)
          answer.append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (socket >= 0)
      ::close(socket);
    const std::size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
  }

 private:
  pid_t pid_ = -1;
  Platform::FileDescriptor output_;
  std::uint16_t port_ = 0;
};

struct NoAddressChanges : AddressChangeWatcher {};

std::wstring Guid(int kind, int index) {
  wchar_t text[40];
  std::swprintf(text, 40, L"%08x-0000-4000-8000-%012x", kind, index);
  return text;
}

using Testing::PumpMessages;

int Main(const fs::path& photos, const std::string& service_program) {
  if (!MakePhotos(photos)) {
    std::fprintf(stderr, "couldn't make the photos in %s\n", photos.c_str());
    return 1;
  }
  std::uint64_t photo_bytes = 0;
  for (int i = 0; i < kPhotos; ++i)
    photo_bytes += fs::file_size(photos / PhotoName(i));

  ServiceProcess service(service_program);
  if (service.port() == 0) {
    std::fprintf(stderr, "couldn't start %s\n", service_program.c_str());
    return 1;
  }
  char pattern[] = "/tmp/quillbeacon-road-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return 1;
  const fs::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("no_proxy", "*", 1);
  // The program's environment, first read under the home set above.
  const Environment& environment = Environment::Default();

  double seconds = 0;
  bool drained = false;
  {
    GdiplusLibrary images;
    Dispatch dispatch;
    json::Object user;
    user[L"email"] = L"ann@example.com";
    user[L"token"] = L"tok3n";
    user[L"auto_login_token"] = L"";
    user[L"name"] = L"Ann";
    json::Object book;
    book[L"uri"] = service.BaseUrl() + L"/api/address_book";
    user[L"address_book"] = book;
    auto session = std::make_shared<UserSession>(user, dispatch, environment);

    const auto start = Clock::now();
    for (int b = 0; b < kPhotos / kBundleSize; ++b) {
      json::Array cached, listed;
      for (int i = b * kBundleSize; i < (b + 1) * kBundleSize; ++i) {
        json::Object photo;
        photo[L"photo_guid"] = Guid(1, i);
        photo[L"url"] = L"file://" + FromPath(photos / PhotoName(i));
        cached.Insert(photo);
        json::Object id;
        id[L"photo_guid"] = Guid(1, i);
        listed.Insert(id);
      }
      session->CachePhotos(cached);
      json::Object request;
      request[L"bundle_guid"] = L"{" + Guid(2, b) + L"}";
      request[L"photos"] = listed;
      json::Object summary;
      summary[L"photo_count"] = static_cast<double>(kBundleSize);
      summary[L"summary_message"] = L"Holiday";
      request[L"summary_data"] = summary;
      request[L"recipients"] = L"bob@example.com";
      session->work_queue().AddBundle(request);
    }
    std::optional<InternetMonitor> monitor;
    monitor.emplace(
        dispatch, [] { return nullptr; }, service.BaseUrl(), environment,
        [](AddressChangeCallback) { return std::make_unique<NoAddressChanges>(); });
    {
      BundleUploader uploader(BundleUploader::Context{
          dispatch, *monitor, session, service.BaseUrl(), {}, [] {}, environment});
      // Retries (there should be none) need the timers of this thread.
      const auto limit = start + std::chrono::minutes(10);
      while (!(drained = uploader.WaitForIdle(std::chrono::milliseconds(5))) &&
             Clock::now() < limit)
        PumpMessages();
      seconds = Seconds(Clock::now() - start);
      drained = drained && session->work_queue().CountScaledUploads() == 0 &&
                session->work_queue().CountOriginalUploads() == 0;
    }
    monitor.reset();
    session.reset();
  }
  fs::remove_all(root);

  const std::string counts = service.Counts();
  std::printf("%d photos (%.1f MB) in %d bundles: queued to an empty queue in %.3f s\n", kPhotos,
              static_cast<double>(photo_bytes) / 1e6, kPhotos / kBundleSize, seconds);
  std::printf("counts per route: %s\n", counts.c_str());
  const std::string expected_photos =
      "\"/api/photo\":{\"requests\":" + std::to_string(2 * kPhotos) + ",";
  const std::string expected_bundles =
      "\"/api/bundle\":{\"requests\":" + std::to_string(kPhotos / kBundleSize) + ",";
  const std::string expected_closes =
      "\"/api/bundle/close\":{\"requests\":" + std::to_string(kPhotos / kBundleSize) + ",";
  if (!drained || counts.find(expected_photos) == std::string::npos ||
      counts.find(expected_bundles) == std::string::npos ||
      counts.find(expected_closes) == std::string::npos) {
    std::fprintf(stderr, "the queue was not drained as expected\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace Quillbeacon

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: RoadBench PHOTO_FOLDER [COUNTING_SERVICE]\n", stderr);
    return 2;
  }
  std::string service = argc == 3 ? argv[2] : std::string();
  if (service.empty()) {
    std::error_code error;
    service =
        (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "CountingService")
            .string();
  }
  return Quillbeacon::Main(argv[1], service);
}
