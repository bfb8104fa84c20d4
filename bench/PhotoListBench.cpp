// The photo-list checks on one large hand-over: N photos of a type the program does not share
// (which the second check removes, one report each) followed by one photo it does. Both checks
// run on the UI thread before the send window shows the bundle; the time per run should grow
// in proportion to N (compare 10,000 with 40,000).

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
  const json::Object bundle = Bundle(static_cast<int>(state.range(0)));
  std::size_t reports = 0;
  for (auto _ : state) {
    json::Object checked = bundle;
    ResolveShortcuts(checked, [&](const std::wstring&) { ++reports; });
    RemoveUnsupported(checked, [&](const std::wstring&) { ++reports; });
    benchmark::DoNotOptimize(checked);
  }
  state.counters["reports"] = benchmark::Counter(static_cast<double>(reports),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CheckPhotoList)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Quillbeacon

BENCHMARK_MAIN();
