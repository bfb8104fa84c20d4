#pragma once
// The program's own API for its pages: every path under "/client/" of "http://client". Signing
// in and out, the plug-ins, the profile, and, for a signed-in user, bundles to send or cancel,
// preferences, address-book contacts through the contact importer, status counts and photo
// thumbnails. A path under "/client/" that no route takes answers 404; other paths are left to
// the next filter.
//
// Runs on the browser runtime's thread and blocks it while a route works; it reaches the
// program only through its host (PageHost.h). What must happen on the UI thread (the service's
// sign-in, the sign-out, the status window, the refresh timer) the host posts there; the
// answer does not wait for it. The refresh's request runs on the dispatcher's worker, one
// pending at a time however many bundles are sent.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "LibCommon/JSON.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/PageInterface/PageHost.h"
#include "Quillbeacon/PageInterface/SchemeFilter.h"

namespace Quillbeacon {

class ClientFilter : public SchemeFilter {
 public:
  // Bounds of one run of the contact importer: a run that takes longer, or writes more bytes,
  // is stopped and answered as a failed one. One run at a time: a request that finds the same
  // command with the same input running takes that run's answer, any other waits for it.
  static constexpr std::chrono::milliseconds kImporterTimeLimit = std::chrono::minutes(2);
  static constexpr std::size_t kImporterOutputLimit = std::size_t{32} << 20;
  // The importer's failure text, and the status the page gets for it from "initialize".
  static constexpr const wchar_t* kImporterFailure = LR"({"error":"true"})";
  static constexpr int kImporterFailedStatus = 900;
  // A second send of a bundle already in the queue.
  static constexpr int kBundleQueuedStatus = 409;
  // Bounds of a sent bundle: a body or a member beyond them answers 413. Its "bundle_guid" and
  // every "photo_guid" must have the shape of the ids the program makes, or it answers 400.
  static constexpr std::size_t kMaxBundleBytes = std::size_t{1} << 20;
  // Characters of "summary_message" of "summary_data".
  static constexpr std::size_t kMaxBundleMessage = 10000;
  // "recipients": a list, or one text of them separated by commas or semicolons.
  static constexpr std::size_t kMaxRecipients = 500;
  // Characters of one recipient (of its JSON text when it is not a text).
  static constexpr std::size_t kMaxRecipientLength = 320;
  static constexpr unsigned kRefreshDelayMs = 30000;
  static constexpr int kThumbnailWidth = 200;
  static constexpr int kThumbnailHeight = 130;

  // What starts the uploader's work once a bundle or a cancellation is queued: by default the
  // host's. The service and the contact importer are the environment's.
  using StartUploadingFunction = std::function<void()>;
  ClientFilter(Environment environment, std::shared_ptr<PageHost> host,
               StartUploadingFunction start_uploading = {});
  ~ClientFilter() override;

  bool operator()(SchemeRequest& request, SchemeResponse& response) override;

 private:
  const Environment environment_;
  const std::shared_ptr<PageHost> host_;
  class ImporterRuns;

  const StartUploadingFunction start_uploading_;
  const std::unique_ptr<ImporterRuns> importer_runs_;
};

// The environment's service's answer to the e-mail and password: an object with the user's
// "user_token". Raises ServiceError with the service's status for any answer but 200.
json::Object VerifyIdentity(const std::wstring& email, const std::wstring& password,
                            const Environment& environment);

}  // namespace Quillbeacon
