/*
 * Serves the bundle and photo upload routes: operator() matches path and method, checks the
 * sign-in with the FakeAccounts it was given, and hands the request to CreateBundle, EndBundle or
 * ReceivePhoto. Those check the body or the parameter header, update the records under mutex_ and,
 * once StoreIn has set a folder, write files through WriteFileAtomically. The query methods return
 * copies taken under the same mutex, so a test may read them while requests still arrive. An
 * exception from writing a file becomes a 500 answer.
 */
#include "Servers/FakeBundles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/Base/Ascii.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/PrivateFile.h"

namespace Quillbeacon::Testing {
namespace {

using Json = nlohmann::ordered_json;

FakeAnswer Refused(int status, const std::string& error) {
  return JsonAnswer(status, Json{{"error", error}});
}

// The JSON object of a request body, or null when it is none.
Json ObjectOf(std::string_view text) {
  // Exceptions are off, so malformed text parses to a discarded value, which is no object; bad
  // JSON and non-objects both end as null.
  Json value = Json::parse(text, nullptr, false);
  return value.is_object() ? value : Json();
}

// The member as a GUID text, or empty when it is missing, not a string or not GUID-shaped.
std::string GuidMember(const Json& object, const char* name) {
  // Each test guards the next: the const operator[] must not be used on a missing member, and the
  // string conversion needs a string.
  if (!object.is_object() || !object.contains(name) || !object[name].is_string())
    return {};
  std::string text = object[name];
  return FakeBundles::IsGuid(text) ? text : std::string();
}

const char* StateName(FakeBundles::State state) {
  switch (state) {
    case FakeBundles::State::Closed:
      return "closed";
    case FakeBundles::State::Cancelled:
      return "cancelled";
    case FakeBundles::State::Open:
      break;
  }
  return "open";
}

}  // namespace

void FakeBundles::KeepBytes(bool keep) {
  std::lock_guard guard(mutex_);
  keep_bytes_ = keep;
}

void FakeBundles::StoreIn(std::filesystem::path folder) {
  if (!Platform::MakePrivateFolder(folder))
    throw std::runtime_error("cannot keep uploads in " + folder.string() + ": " +
                             std::strerror(errno));
  std::lock_guard guard(mutex_);
  folder_ = std::move(folder);
}

bool FakeBundles::IsGuid(std::string_view text) {
  // A braced 38-character form is checked as the 36 characters inside; dashes must sit at 8, 13,
  // 18 and 23 and the rest be hex digits of either case, so "0123abcd-0000-0000-0000-00000000000F"
  // passes and the same text with only one brace fails on its length.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

std::uint64_t FakeBundles::Hash(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  // Each byte is XORed in before the multiply, so byte order changes the result; empty input
  // returns the starting value.
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ull;
  }
  return hash;
}

FakeAnswer FakeBundles::operator()(const RecordedRequest& request) {
  State end = State::Open;
  // The route is matched before the method and the sign-in, so an unknown path gets 404 even
  // without a user, letting a chained handler fall through to this one.
  if (request.path == "/api/bundle/close")
    end = State::Closed;
  else if (request.path == "/api/bundle/cancel")
    end = State::Cancelled;
  else if (request.path != "/api/bundle" && request.path != "/api/photo")
    return FakeAnswer().WithStatus(404).WithBody("not found");
  if (request.method != "POST")
    return FakeAnswer().WithStatus(404).WithBody("not found");
  if (!accounts_.SignedIn(request))
    return Refused(401, "unauthorized");
  try {
    if (request.path == "/api/photo")
      return ReceivePhoto(request);
    if (end == State::Open)
      return CreateBundle(request);
    return EndBundle(request, end);
  } catch (const std::exception& error) {
    // A full disk or a folder that went away: the service failed, the client may try again.
    return Refused(500, error.what());
  }
}

FakeAnswer FakeBundles::CreateBundle(const RecordedRequest& request) {
  const Json body = ObjectOf(request.body);
  const std::string guid = GuidMember(body, "bundle_guid");
  if (guid.empty())
    return Refused(400, "bundle_guid");
  std::lock_guard guard(mutex_);
  Bundle& bundle = bundles_[guid];
  // The raw text is kept, not the parsed JSON; a second creation with the same GUID replaces it
  // and raises created to 2.
  bundle.json = request.body;
  ++bundle.created;
  arrivals_.push_back({request.path, guid, {}});
  // The record changes before the file is written, so a failed write still counts the bundle while
  // the client gets 500.
  WriteBundleFile(guid, bundle);
  return JsonAnswer(200, Json::object());
}

FakeAnswer FakeBundles::EndBundle(const RecordedRequest& request, State state) {
  const std::string guid = GuidMember(ObjectOf(request.body), "bundle_guid");
  if (guid.empty())
    return Refused(400, "bundle_guid");
  std::lock_guard guard(mutex_);
  // A close or cancel of a bundle never created is kept too: a test asks Bundles() about it.
  Bundle& bundle = bundles_[guid];
  // A later close or cancel overwrites state; closed_ and cancelled_ keep every request, repeats
  // included.
  bundle.state = state;
  (state == State::Closed ? closed_ : cancelled_).push_back(guid);
  arrivals_.push_back({request.path, guid, {}});
  WriteBundleFile(guid, bundle);
  return JsonAnswer(200, Json::object());
}

FakeAnswer FakeBundles::ReceivePhoto(const RecordedRequest& request) {
  if (!Platform::AsciiEqualNoCase(request.Header("Content-Type"), "application/octet-stream"))
    return Refused(415, "content type");
  const Json params = ObjectOf(request.Header("X-Quillbeacon-Params"));
  const std::string guid = GuidMember(params, "photo_guid");
  if (guid.empty())
    return Refused(400, "photo_guid");
  // Comparing the JSON value with text makes a non-string type fail here, before the string
  // conversion below.
  if (!params.contains("type") || (params["type"] != "screen" && params["type"] != "full"))
    return Refused(400, "type");
  const std::string type = params["type"];

  std::lock_guard guard(mutex_);
  // The file is written first: if it throws, photos_ and arrivals_ stay unchanged and the client
  // gets 500.
  if (folder_)
    WriteFileAtomically(*folder_ / (guid + "." + type), request.body);
  Photo& photo = photos_[{guid, type}];
  ++photo.count;
  photo.size = request.body.size();
  photo.hash = Hash(request.body);
  photo.bytes = keep_bytes_ && !folder_ ? request.body : std::string();
  arrivals_.push_back({request.path, guid, type});
  return JsonAnswer(200, Json::object());
}

void FakeBundles::WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::string name = path.filename().string();
  // Worked example: "X.full" is first written as ".X.full.7.tmp" beside it, numbered by
  // next_temporary_ under the caller's lock, so the rename stays within one folder.
  name.insert(0, 1, '.').append(".").append(std::to_string(next_temporary_++)).append(".tmp");
  const std::filesystem::path temporary = path.parent_path() / name;
  {
    Platform::FileDescriptor out = Platform::OpenPrivateFile(temporary.c_str(), O_WRONLY | O_TRUNC);
    bool written = static_cast<bool>(out);
    // write may take only part of the bytes; the loop resumes at `at`, retries on EINTR, and stops
    // on an error or a zero write.
    for (std::size_t at = 0; written && at < bytes.size();) {
      const ssize_t wrote = ::write(out.get(), bytes.data() + at, bytes.size() - at);
      if (wrote < 0 && errno == EINTR)
        continue;
      written = wrote > 0;
      at += written ? static_cast<std::size_t>(wrote) : 0;
    }
    // A failed Close counts as a failed write; the temporary file is removed and the throw ends as
    // a 500 in operator().
    if (!written || out.Close() != 0) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw std::runtime_error("cannot write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, path);
}

void FakeBundles::WriteBundleFile(const std::string& guid, const Bundle& bundle) {
  if (!folder_)
    return;
  Json file;
  file["state"] = StateName(bundle.state);
  // The stored text parsed as an object on arrival, so this parse does not throw; a bundle only
  // closed or cancelled is written with "bundle": null.
  file["bundle"] = bundle.json.empty() ? Json() : Json::parse(bundle.json);
  WriteFileAtomically(*folder_ / (guid + ".json"), file.dump(2) + "\n");
}

std::map<FakeBundles::PhotoKey, FakeBundles::Photo> FakeBundles::Photos() const {
  std::lock_guard guard(mutex_);
  return photos_;
}

std::vector<FakeBundles::PhotoKey> FakeBundles::Duplicates() const {
  std::lock_guard guard(mutex_);
  std::vector<PhotoKey> duplicates;
  for (const auto& [key, photo] : photos_) {
    if (photo.count > 1)
      duplicates.push_back(key);
  }
  return duplicates;
}

std::map<std::string, FakeBundles::Bundle> FakeBundles::Bundles() const {
  std::lock_guard guard(mutex_);
  return bundles_;
}

std::vector<std::string> FakeBundles::Closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

std::vector<std::string> FakeBundles::Cancelled() const {
  std::lock_guard guard(mutex_);
  return cancelled_;
}

std::vector<FakeBundles::Arrival> FakeBundles::Arrivals() const {
  std::lock_guard guard(mutex_);
  return arrivals_;
}

}  // namespace Quillbeacon::Testing
