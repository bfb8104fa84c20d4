// The send window's work on one large hand-over, on the UI thread before it shows the bundle:
// the bundle's text read, then the photo-list checks. N photos of a type the program does not
// share (which the second check removes, one report each) are followed by one photo it does.
// The time per run grows in proportion to N (10,000 to 80,000, doubling).

#include <benchmark/benchmark.h>

#include <string>

#include "LibCommon/JSON.h"
#include "Quillbeacon/UserExperience/PhotoList.h"

namespace Quillbeacon {
namespace {

json::Object Bundle(int unsupported) {
  json::Array photos;
  for (int i = 0; i <= unsupported; ++i) {
    json::Object photo;
    photo[L"photo_guid"] = L"0b6f1c1e-0000-4a4a-9a9a-" + std::to_wstring(100000000000 + i);
    photo[L"url"] = L"file:///nowhere/Dokumente/Notiz " + std::to_wstring(i) +
                    (i == unsupported ? L".jpg" : L".txt");
    photos.Insert(photo);
  }
  json::Object bundle;
  bundle[L"bundle_guid"] = L"0b6f1c1e-ffff-4a4a-9a9a-000000000000";
  bundle[L"photos"] = photos;
  return bundle;
}

void BM_CheckPhotoList(benchmark::State& state) {
  const std::wstring text = json::ToString(Bundle(static_cast<int>(state.range(0))));
  std::size_t reports = 0;
  for (auto _ : state) {
    json::Object checked = json::Parse(text);
    ResolveShortcuts(checked, [&](const std::wstring&) { ++reports; });
    RemoveUnsupported(checked, [&](const std::wstring&) { ++reports; });
    benchmark::DoNotOptimize(checked);
  }
  state.counters["reports"] =
      benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CheckPhotoList)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Quillbeacon

BENCHMARK_MAIN();
