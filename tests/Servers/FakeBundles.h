#pragma once
// The bundle routes of the web service, served on a FakeWebService by its handler next to
// FakeAccounts (every route needs a signed-in user, else 401):
//
//   POST /api/bundle          JSON body with "bundle_guid": a new bundle
//   POST /api/photo           the photo's raw bytes ("application/octet-stream"); the
//                             "X-Quillbeacon-Params" header is {"photo_guid":..., "type":
//                             "screen" or "full"}
//   POST /api/bundle/close    {"bundle_guid":...}
//   POST /api/bundle/cancel   the cancel request, with "bundle_guid"
//
// Each answers 200 "{}"; an id that is not GUID-shaped text, a body that is not a JSON object or
// a missing member gets 400, another content type 415, any other path or method 404, so that a
// handler can try FakeAccounts first and FakeBundles on its 404:
//
//   FakeAccounts accounts(base);
//   FakeBundles bundles(accounts);
//   service.SetHandler([&](const RecordedRequest& request) {
//     FakeAnswer answer = accounts(request);
//     return answer.status == 404 ? bundles(request) : answer;
//   });
//
// What arrives is kept in memory (photo bytes unless KeepBytes(false)) or, with StoreIn, in a
// folder: one file per photo and type ("<photo_guid>.<type>") and "<bundle_guid>.json" with the
// bundle's request and state. Files are written under a temporary name and renamed. What the
// uploader sends is the user's own: the folder is 0700 and its files 0600.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Servers/FakeAccounts.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon::Testing {

class FakeBundles {
 public:
  // The sign-in is checked by `accounts`, which must outlive this object.
  explicit FakeBundles(const FakeAccounts& accounts) : accounts_(accounts) {}

  // Keep only the size and hash of photos (set before the first request).
  void KeepBytes(bool keep);
  // Keep photos and bundles in `folder` (created when missing, made private when it is not)
  // instead of in memory; the queries below still answer, without photo bytes. Raises
  // std::runtime_error when the folder cannot be made the user's own.
  void StoreIn(std::filesystem::path folder);

  FakeAnswer operator()(const RecordedRequest& request);

  // 36 characters 8-4-4-4-12 of hex digits, or the same in braces.
  static bool IsGuid(std::string_view text);
  // 64-bit FNV-1a, what Photo::hash holds.
  static std::uint64_t Hash(std::string_view bytes);

  struct Photo {
    int count = 0;  // how many times it arrived
    std::size_t size = 0;
    std::uint64_t hash = 0;
    std::string bytes;  // of the last arrival; empty unless kept in memory
  };
  enum class State { Open, Closed, Cancelled };
  struct Bundle {
    std::string json;  // the creation request as it came; empty when never created
    int created = 0;   // creation requests
    State state = State::Open;
  };
  // One accepted request: route (the path), guid (the photo's, or the bundle's for the bundle
  // routes) and type ("screen" or "full"; empty for the bundle routes).
  struct Arrival {
    std::string route;
    std::string guid;
    std::string type;
    bool operator==(const Arrival&) const = default;
  };
  using PhotoKey = std::pair<std::string, std::string>;  // photo guid, type

  std::map<PhotoKey, Photo> Photos() const;
  // The photos that arrived more than once at one type.
  std::vector<PhotoKey> Duplicates() const;
  std::map<std::string, Bundle> Bundles() const;
  std::vector<std::string> Closed() const;
  std::vector<std::string> Cancelled() const;
  std::vector<Arrival> Arrivals() const;

 private:
  FakeAnswer CreateBundle(const RecordedRequest& request);
  FakeAnswer ReceivePhoto(const RecordedRequest& request);
  FakeAnswer EndBundle(const RecordedRequest& request, State state);
  // Writes under a temporary name and renames, so a reader never sees half a file.
  void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);
  void WriteBundleFile(const std::string& guid, const Bundle& bundle);  // mutex_ held

  const FakeAccounts& accounts_;
  mutable std::mutex mutex_;
  bool keep_bytes_ = true;
  std::optional<std::filesystem::path> folder_;
  std::uint64_t next_temporary_ = 0;
  std::map<PhotoKey, Photo> photos_;
  std::map<std::string, Bundle> bundles_;
  std::vector<std::string> closed_;
  std::vector<std::string> cancelled_;
  std::vector<Arrival> arrivals_;
};

}  // namespace Quillbeacon::Testing
