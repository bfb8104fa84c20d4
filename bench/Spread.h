#pragma once
// The spread of a benchmark's samples (min, median and max) and the two ways the benchmarks
// print it: in columns, each figure followed by its unit, and as "min/median/max".

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace Quillbeacon::Bench {

struct Spread {
  double min = 0;
  // A sample itself: the middle one, of an even count the upper of the two middles.
  double median = 0;
  double max = 0;
};

// Of a sorted copy of the samples; all 0 when there are none.
template <typename Number>
Spread SpreadOf(std::vector<Number> values) {
  if (values.empty())
    return {};
  std::sort(values.begin(), values.end());
  return {static_cast<double>(values.front()), static_cast<double>(values[values.size() / 2]),
          static_cast<double>(values.back())};
}

// "min    452.0 ms   median    626.0 ms   max    857.0 ms": each figure 8 wide with `decimals`
// places, and the unit after it unless the unit is empty.
inline std::string Columns(const Spread& spread, int decimals, const std::string& unit = "") {
  const std::string after = unit.empty() ? "" : " " + unit;
  char text[160];
  std::snprintf(text, sizeof text, "min %8.*f%s   median %8.*f%s   max %8.*f%s", decimals,
                spread.min, after.c_str(), decimals, spread.median, after.c_str(), decimals,
                spread.max, after.c_str());
  return text;
}

// "0.27/1.40/3.02".
inline std::string Slashed(const Spread& spread) {
  char text[96];
  std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f", spread.min, spread.median, spread.max);
  return text;
}

}  // namespace Quillbeacon::Bench
