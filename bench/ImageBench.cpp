// A 24-megapixel camera photo made into the 1024 x 768 screen-size JPEG that is uploaded before
// the original, by SaveScaledImage and, in the same run, by vipsthumbnail and ImageMagick's
// convert doing the same work. Each run is a child process of its own, so that its wall time and
// peak resident memory (getrusage of the child) are its alone. SaveScaledImage runs in the
// ScaleImage program beside this one, which does not link libvips as this one does.
//
//   ImageBench [runs]            makes the photo in a scratch folder and compares (default 9 runs)
//   ImageBench --make OUT        makes the photo (in a child too, so the parent stays small: a
//                                child's peak counts the parent's pages it ran in before exec)
//   ImageBench --calls IN [N]    the program's own situation: N calls (default 10) in one
//                                process after a warm-up, SaveScaledImage and vips_thumbnail
//                                with a quality-50 JPEG save taking turns; prints the median
//                                time per call of each, their ratio and the process's peak
//
// Targets: SaveScaledImage at most 0.6 x the time of vipsthumbnail for baseline JPEGs of 12 to
// 50 megapixels, per call and as whole processes, and under 70 MiB peak.
// Build without sanitizers for figures worth reading.

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibWin32/Image.h"
#include "Platform/Posix/Spawn.h"
#include "Spread.h"

namespace Quillbeacon {
namespace {

constexpr int kPhotoWidth = 6000, kPhotoHeight = 4000;

// Smooth shapes with some grain, so the photo compresses like one (about 7 MB at quality 90).
bool MakePhoto(const std::filesystem::path& path) {
  GdiplusLibrary library;
  VipsImage* bands[3] = {};
  for (int i = 0; i < 3; ++i) {
    VipsImage* noise = nullptr;
    if (vips_perlin(&noise, kPhotoWidth, kPhotoHeight, "cell_size", 400 + 150 * i, "seed", i,
                    nullptr))
      return false;
    if (vips_linear1(noise, &bands[i], 160.0, 128.0, "uchar", TRUE, nullptr))
      return false;
    g_object_unref(noise);
  }
  VipsImage* colour = nullptr;
  VipsImage* grain = nullptr;
  VipsImage* photo = nullptr;
  if (vips_bandjoin(bands, &colour, 3, nullptr) ||
      vips_gaussnoise(&grain, kPhotoWidth, kPhotoHeight, "mean", 0.0, "sigma", 6.0, nullptr) ||
      vips_add(colour, grain, &photo, nullptr))
    return false;
  VipsImage* cast = nullptr;
  VipsImage* typed = nullptr;
  const bool failed =
      vips_cast_uchar(photo, &cast, nullptr) ||
      vips_copy(cast, &typed, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) ||
      vips_jpegsave(typed, path.c_str(), "Q", 90, nullptr);
  for (VipsImage* image : {bands[0], bands[1], bands[2], colour, grain, photo, cast, typed})
    if (image)
      g_object_unref(image);
  return !failed;
}

double Median(const std::vector<double>& values) {
  return Bench::SpreadOf(values).median;
}

// The median seconds per call of SaveScaledImage and of libvips' own thumbnail and save, turn
// about in one process, and the peak memory of the whole run.
int CompareCalls(const char* in, int calls) {
  GdiplusLibrary library;
  std::vector<double> ours, theirs;
  std::size_t ours_bytes = 0, theirs_bytes = 0;
  for (int i = 0; i <= calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::ostringstream output;
    try {
      SaveScaledImage(FromUtf8(in), 1024, 768, L"image/jpeg", output);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "SaveScaledImage failed: %s\n", error.what());
      return 1;
    }
    const auto middle = std::chrono::steady_clock::now();
    VipsImage* thumbnail = nullptr;
    void* buffer = nullptr;
    std::size_t size = 0;
    if (vips_thumbnail(in, &thumbnail, 1024, "height", 768, nullptr) ||
        vips_jpegsave_buffer(thumbnail, &buffer, &size, "Q", 50, nullptr)) {
      std::fprintf(stderr, "%s\n", vips_error_buffer());
      return 1;
    }
    g_object_unref(thumbnail);
    g_free(buffer);
    const auto end = std::chrono::steady_clock::now();
    if (i == 0)
      continue;  // the warm-up
    ours.push_back(std::chrono::duration<double>(middle - start).count());
    theirs.push_back(std::chrono::duration<double>(end - middle).count());
    ours_bytes = output.str().size();
    theirs_bytes = size;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "per call: SaveScaledImage %.1f ms (%zu bytes), vips_thumbnail %.1f ms (%zu bytes), "
      "ratio %.2f; peak of the process %.1f MiB\n",
      Median(ours) * 1e3, ours_bytes, Median(theirs) * 1e3, theirs_bytes,
      Median(ours) / Median(theirs), static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

struct Run {
  double seconds;
  double cpu_seconds;  // user and system, which a busy machine inflates less than wall time
  long peak_kib;
  bool ok;
};

Run Spawn(const std::vector<std::string>& arguments) {
  Quillbeacon::Platform::SpawnOptions options;
  options.program = arguments.front();
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Quillbeacon::Platform::Spawn(options);
  if (pid < 0)
    return {0, 0, 0, false};
  int status = 0;
  rusage usage{};
  Quillbeacon::Platform::WaitForChild(pid, status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {elapsed.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

struct Contender {
  const char* name;
  std::vector<std::string> command;
  std::filesystem::path output;
};

int Compare(int runs) {
  std::error_code error;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillbeacon-imagebench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return 1;
  const std::filesystem::path folder = pattern;
  const auto photo = folder / "photo.jpg";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::printf("Making a %d x %d JPEG...\n", kPhotoWidth, kPhotoHeight);
  if (!Spawn({self, "--make", photo}).ok) {
    std::fprintf(stderr, "could not make the photo\n");
    return 1;
  }
  std::printf("photo: %.1f MB\n\n", std::filesystem::file_size(photo) / 1e6);

  std::vector<Contender> contenders = {
      {"SaveScaledImage",
       {(std::filesystem::path(self).parent_path() / "ScaleImage").string(), photo,
        folder / "ours.jpg"},
       folder / "ours.jpg"},
      {"vipsthumbnail",
       {"/usr/bin/vipsthumbnail", photo, "--size", "1024x768", "-o",
        (folder / "vips.jpg").string() + "[Q=50]"},
       folder / "vips.jpg"},
      {"convert -resize",
       {"/usr/bin/convert", photo, "-resize", "1024x768", "-quality", "50", folder / "magick.jpg"},
       folder / "magick.jpg"},
  };

  struct Result {
    double median = 0, best = 0, cpu = 0;
    long peak_kib = 0;
    bool ok = false;
  };
  std::vector<Result> results(contenders.size());
  std::vector<std::vector<double>> times(contenders.size()), cpu(contenders.size());
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    results[c].ok = std::filesystem::exists(contenders[c].command[0]);
    if (!results[c].ok)
      std::printf("%-16s not installed\n", contenders[c].name);
    else
      Spawn(contenders[c].command);  // warms the page cache
  }
  // Round by round, so that a change in the machine's load falls on every contender alike.
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < contenders.size(); ++c) {
      if (!results[c].ok)
        continue;
      const Run run = Spawn(contenders[c].command);
      results[c].ok = run.ok;
      times[c].push_back(run.seconds);
      cpu[c].push_back(run.cpu_seconds);
      results[c].peak_kib = std::max(results[c].peak_kib, run.peak_kib);
    }
  }
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    if (times[c].empty())
      continue;
    const Bench::Spread spread = Bench::SpreadOf(times[c]);
    results[c].cpu = Median(cpu[c]);
    results[c].median = spread.median;
    results[c].best = spread.min;
  }

  std::printf("%-16s %10s %10s %12s %12s %12s\n", "", "median s", "best s", "median cpu s",
              "peak MiB", "output KB");
  for (std::size_t c = 0; c < contenders.size(); ++c) {
    if (!results[c].ok) {
      std::printf("%-16s failed\n", contenders[c].name);
      continue;
    }
    std::printf("%-16s %10.3f %10.3f %12.3f %12.1f %12.1f\n", contenders[c].name, results[c].median,
                results[c].best, results[c].cpu, results[c].peak_kib / 1024.0,
                std::filesystem::file_size(contenders[c].output, error) / 1e3);
  }
  if (results[0].ok && results[1].ok) {
    const double ratio = results[0].median / results[1].median;
    const double peak_mib = results[0].peak_kib / 1024.0;
    std::printf("\nSaveScaledImage / vipsthumbnail: %.2f x (target at most 0.60) %s\n", ratio,
                ratio <= 0.6 ? "met" : "MISSED");
    std::printf("SaveScaledImage peak: %.1f MiB (target under 70) %s\n", peak_mib,
                peak_mib < 70 ? "met" : "MISSED");
  }
  std::filesystem::remove_all(folder, error);
  return 0;
}

}  // namespace
}  // namespace Quillbeacon

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make") {
    if (Quillbeacon::MakePhoto(argv[2]))
      return 0;
    std::fprintf(stderr, "%s\n", vips_error_buffer());
    return 1;
  }
  if (argc >= 3 && std::string(argv[1]) == "--calls")
    return Quillbeacon::CompareCalls(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 10);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  return Quillbeacon::Compare(runs);
}
