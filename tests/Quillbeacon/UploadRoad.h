#pragma once
// Bundles of made-up photos for the tests of the whole upload road (queue, uploader, web
// service), and the check of what the service received against what was queued.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "Servers/FakeBundles.h"

namespace Quillbeacon {
class UserSession;
namespace Database {
class Server;
}
}  // namespace Quillbeacon

namespace Quillbeacon::Testing {

// The seed of a randomised test: the environment variable's number when it is set, else a
// random one. Printed and recorded, so that a failing run can be repeated.
std::uint64_t RoadSeed(const char* variable);

struct RoadPhoto {
  std::string guid;
  std::filesystem::path path;
  std::size_t size = 0;
  std::uint64_t hash = 0;  // FakeBundles::Hash of the file
  // Sent at screen size first, then at full size.
  bool large() const;
};

struct RoadBundle {
  std::string guid;
  std::vector<RoadPhoto> photos;
};

// `count` bundles of 2 to 4 photos each, written to `folder`, numbered from `first` so that the
// guids of later calls differ. Sizes fall below and above the single-upload limit, with the
// limit itself and one byte more among them.
std::vector<RoadBundle> MakeRoadBundles(std::mt19937_64& random, int first, int count,
                                        const std::filesystem::path& folder);

// The number a counting query answers, -1 when it answers no row.
std::int64_t CountRows(Database::Server& database, const wchar_t* sql);

// The user the tests sign in; the address book is never asked for.
json::Object RoadUser(const std::string& email, const std::string& token,
                      const std::wstring& base_url);

// Records the bundles' photos in the session's image cache, waits for their copies (unless told
// not to) and queues the bundles.
void QueueRoadBundles(UserSession& session, const std::vector<RoadBundle>& bundles,
                      bool wait_for_copies = true);

struct RoadTally {
  // Arrivals beyond the first of one photo at one size, and repeated creations and closes.
  int repeats = 0;
  std::size_t photos = 0;
  std::size_t bundles = 0;
};

// Checks that every bundle was created and closed, and that every photo arrived at screen size
// when large and whole at full size. Failures are test failures.
RoadTally CheckArrivals(const FakeBundles& service, const std::vector<RoadBundle>& bundles);

}  // namespace Quillbeacon::Testing
