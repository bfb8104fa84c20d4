#include "Quillbeacon/Maintenance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "Generated/Version.h"
#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceRequest.h"
#include "LibThread/Cancellation.h"
#include "LibThread/UiThread.h"
#include "LibWin32/Uuid.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDumpName = "Quillbeacon.dmp";
constexpr const char* kLogName = "Quillbeacon.log";
constexpr const char* kUploadName = "debug_log.upload";
constexpr const char* kKeptFolder = "log_uploads";
constexpr const char* kLogExtension = ".upload";
constexpr const char* kDumpExtension = ".dmp";

// A kept upload that is a link, fifo or anything else but a plain file.
class NotAPlainFile : public Exception {
 public:
  explicit NotAPlainFile(const std::wstring& path) : Exception(L"not a plain file: " + path) {}
};

// A refusal that sending the same upload again can never change: a request the service cannot
// take (400), a route it does not have (404), a file larger than it accepts (413). Anything else
// (a server error, a lost connection, a rejected sign-in) may pass.
bool RefusedForGood(const ServiceError& error) {
  const std::int32_t status = error.status();
  return status == 400 || status == 404 || status == 413;
}

// The poll time the service asks for, or the default when it is not a whole number of
// milliseconds within the accepted range (a double outside uint32 must not be converted).
Platform::UINT AcceptedPollTime(double value) {
  if (!std::isfinite(value) || value < 0 || value >= 4294967296.0)
    return Maintenance::kDefaultPollMs;
  const auto poll = static_cast<Platform::UINT>(value);
  if (poll < Maintenance::kLowestPollMs || poll > Maintenance::kHighestPollMs)
    return Maintenance::kDefaultPollMs;
  return poll;
}

std::wstring ErrorText(int error_number) {
  return FromUtf8Lenient(std::strerror(error_number));
}

// Runs the updater and waits for it to end, at most `time_limit` on the process clock and only
// while `cancel` is not cancelled; a child still running then is killed. Its exit code, or
// nothing when it did not end by itself (or could not be started); what happened is logged.
std::optional<int> RunUpdater(const fs::path& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds time_limit,
                              const CancellationToken& cancel) {
  Platform::SpawnOptions launch;
  launch.program = program.string();
  launch.arguments = arguments;
  const pid_t pid = Platform::Spawn(launch);
  if (pid < 0) {
    QB_LOG(1) << L"Couldn't start the updater " << FromPathLenient(program) << L": "
              << ErrorText(errno);
    return std::nullopt;
  }
  // Readable once the child has ended; without one (an old kernel) the loop looks every slice.
  const Platform::FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Clock& clock = GetClock();
  const Clock::SteadyTime deadline = clock.SteadyNow() + time_limit;
  int status = 0;
  for (;;) {
    const pid_t result = Platform::WaitForChild(pid, status, WNOHANG);
    if (result == pid) {
      if (WIFEXITED(status))
        return WEXITSTATUS(status);
      QB_LOG(1) << L"The updater was ended by signal " << WTERMSIG(status) << L".";
      return std::nullopt;
    }
    if (result < 0) {
      QB_LOG(1) << L"Couldn't wait for the updater: " << ErrorText(errno);
      return std::nullopt;
    }
    if (cancel.IsCancelled()) {
      QB_LOG(2) << L"Stopping the updater: maintenance is ending.";
      break;
    }
    if (clock.SteadyNow() >= deadline) {
      QB_LOG(1) << L"The updater did not end within "
                << std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()
                << L" seconds; stopping it.";
      break;
    }
    pollfd descriptor{ended.get(), POLLIN, 0};
    ::poll(&descriptor, ended ? 1 : 0, 100);
  }
  ::kill(pid, SIGKILL);
  Platform::WaitForChild(pid, status);
  return std::nullopt;
}

}  // namespace

Maintenance::Maintenance(Context context)
    : context_(std::move(context)),
      data_folder_(context_.environment.configuration().data_folder()),
      kept_folder_(data_folder_ / kKeptFolder) {
  Schedule(kFirstDelayMs);
}

Maintenance::~Maintenance() {
  // Ends the running pass's requests and updater at once, then waits for the pass.
  weak_factory_.Invalidate();
  if (timer_id_ != 0)
    context_.dispatch.KillTimer(timer_id_);
}

void Maintenance::Schedule(Platform::UINT milliseconds) {
  if (!IsUiThread()) {
    context_.dispatch.Post(weak_factory_.GetWeakRef(),
                           [milliseconds](Maintenance& self) { self.Schedule(milliseconds); });
    return;
  }
  QB_LOG(3) << L"Scheduling maintenance in " << milliseconds / 1000 << L" seconds.";
  timer_id_ = context_.dispatch.SetOneShotTimer(
      milliseconds, weak_factory_.GetWeakRef(),
      [](Maintenance& self, Platform::UINT_PTR) { self.Dispatch(); });
}

void Maintenance::Dispatch() {
  timer_id_ = 0;
  QB_LOG(3) << L"Ready for maintenance, dispatching to the thread-pool.";
  context_.dispatch.Schedule(kPassPriority, weak_factory_.GetWeakRef(),
                             [](Maintenance& self) { self.Pass(); });
}

void Maintenance::Pass() {
  ScopedCancellation cancellation(weak_factory_.token());
  QB_LOG(2) << L"Performing maintenance tasks.";
  uploads_refused_ = false;
  const Platform::UINT poll = GetPollTime();
  QB_LOG(2) << L"Update poll time set to " << poll / 1000 << L" seconds.";
  const auto guarded = [](const wchar_t* step, auto&& function) {
    try {
      function();
    } catch (const std::exception& error) {
      QB_LOG(2) << step << L" failed: '" << error << L"'";
    } catch (...) {
      QB_LOG(2) << step << L" failed.";
    }
  };
  guarded(L"Uploading the crash dump", [this] { UploadCrashDump(); });
  guarded(L"Checking for updates", [this] { CheckForUpdates(); });
  guarded(L"Uploading the debug log", [this] { UploadLogIfBigEnough(); });
  guarded(L"Refreshing the service cache", [this] { context_.session->RefreshServiceCache(); });
  Schedule(poll);
}

Platform::UINT Maintenance::GetPollTime() const {
  try {
    const json::Object answer =
        GetServiceJson(UserServiceUrl(L"/update/windows"), context_.environment.http_sessions());
    if (answer.Has(L"update_poll_time_ms") &&
        answer[L"update_poll_time_ms"].kind() == json::Kind::Number)
      return AcceptedPollTime(answer[L"update_poll_time_ms"].AsNumber());
  } catch (const std::exception&) {
    // The default below; the request logged its failure.
  }
  return kDefaultPollMs;
}

void Maintenance::UploadCrashDump() {
  const fs::path dump = data_folder_ / kDumpName;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(dump, error))) {
    QB_LOG(3) << L"No crash dump to upload.";
    return;
  }
  QB_LOG(3) << L"Uploading crash dump: " << FromPathLenient(dump);
  // Kept with its own id until the service has it; a failed upload ends the step.
  Keep(dump, kDumpExtension);
  if (!SendKeptUploads())
    return;
  UploadLog();
}

void Maintenance::CheckForUpdates() {
  if (context_.send_window_closed && !context_.send_window_closed())
    return;  // never while the user is composing a bundle
  const fs::path updater = context_.environment.configuration().program_folder() / kUpdaterName;
  if (!fs::exists(updater)) {
    if (!updater_missing_logged_)
      QB_LOG(2) << L"No updater at " << FromPathLenient(updater) << L"; updates are not checked.";
    updater_missing_logged_ = true;
    return;
  }
  QB_LOG(2) << L"Checking for updates...";
  const std::optional<int> result =
      RunUpdater(updater,
                 {"/silentall", "-nofreqcheck", "-url",
                  ToUtf8(context_.environment.configuration().update_url())},
                 kUpdaterTimeLimit, weak_factory_.token());
  if (result)
    QB_LOG(2) << L"Brightstep returned: " << *result;
}

void Maintenance::UploadLogIfBigEnough() {
  // Whatever earlier passes could not send goes first, whatever the log's size.
  SendKeptUploads();
  const std::uintmax_t kib = fs::file_size(data_folder_ / kLogName) / 1024;
  if (kib >= kLogThresholdKiB)
    UploadLog();
  else
    QB_LOG(3) << L"The debug log is too small to upload - " << kib << L" of " << kLogThresholdKiB;
}

void Maintenance::UploadLog() {
  QB_LOG(3) << L"Uploading the debug log.";
  fs::create_directories(kept_folder_);
  ExportDebugLog(FromPath(KeptPath(kLogExtension)));
  SendKeptUploads();
}

std::vector<Maintenance::KeptUpload> Maintenance::KeptUploads() const {
  std::vector<KeptUpload> kept;
  std::error_code error;
  for (fs::directory_iterator entry(kept_folder_, error), end; !error && entry != end;
       entry.increment(error)) {
    // "<sequence>-<log guid><extension>"; anything else here is not ours and stays.
    const std::string name = entry->path().filename().string();
    const std::size_t dash = name.find('-');
    const std::string extension = entry->path().extension().string();
    if (dash == std::string::npos || dash == 0 || dash > 18 ||
        name.find_first_not_of("0123456789") != dash ||
        (extension != kLogExtension && extension != kDumpExtension))
      continue;
    const std::string guid = name.substr(dash + 1, name.size() - dash - 1 - extension.size());
    if (!IsGuidText(FromUtf8Lenient(guid)) || guid.size() != 36)
      continue;
    kept.push_back({std::stoull(name.substr(0, dash)), FromUtf8Lenient(guid),
                    extension == kDumpExtension, entry->path()});
  }
  std::sort(kept.begin(), kept.end(),
            [](const KeptUpload& a, const KeptUpload& b) { return a.sequence < b.sequence; });
  return kept;
}

fs::path Maintenance::KeptPath(const char* extension) const {
  const std::vector<KeptUpload> kept = KeptUploads();
  const std::uint64_t sequence = kept.empty() ? 1 : kept.back().sequence + 1;
  char number[24];
  std::snprintf(number, sizeof number, "%010llu", static_cast<unsigned long long>(sequence));
  return kept_folder_ /
         (number + ("-" + ToUtf8(Win32::UuidToStringW(Win32::UuidCreate()))) + extension);
}

void Maintenance::Keep(const fs::path& path, const char* extension) const {
  fs::create_directories(kept_folder_);
  // Moved as it is: a link stays a link, and is refused when it is opened to be sent.
  fs::rename(path, KeptPath(extension));
}

bool Maintenance::SendKeptUploads() {
  std::error_code error;
  if (!uploads_refused_) {
    // A log an earlier version left to be sent.
    const fs::path left = data_folder_ / kUploadName;
    if (fs::exists(fs::symlink_status(left, error)))
      Keep(left, kLogExtension);
    for (const KeptUpload& upload : KeptUploads()) {
      try {
        UploadClientLog(upload);
      } catch (const NotAPlainFile& refused) {
        QB_LOG(1) << L"Not sent and removed: " << refused;
        fs::remove(upload.path, error);
        continue;
      } catch (const std::exception& failure) {
        const auto* refusal = dynamic_cast<const ServiceError*>(&failure);
        if (refusal != nullptr && RefusedForGood(*refusal)) {
          // Kept, it would be sent first again on every pass and hold back every later one.
          QB_LOG(1) << L"The service refused the "
                    << (upload.crash ? L"crash dump " : L"debug log ") << upload.guid
                    << L" for good; dropped: " << failure;
          fs::remove(upload.path, error);
          continue;
        }
        QB_LOG(2) << L"Couldn't upload " << FromPathLenient(upload.path.filename()) << L": "
                  << failure;
        uploads_refused_ = true;
        break;
      }
      fs::remove(upload.path, error);
    }
  }
  // Only so many wait: the oldest are dropped first.
  std::vector<KeptUpload> kept = KeptUploads();
  for (std::size_t i = 0; i + kMaxKeptUploads < kept.size(); ++i) {
    QB_LOG(1) << L"Dropped the unsent " << (kept[i].crash ? L"crash dump " : L"debug log ")
              << kept[i].guid << L": more than " << kMaxKeptUploads << L" are waiting.";
    fs::remove(kept[i].path, error);
  }
  return !uploads_refused_;
}

void Maintenance::UploadClientLog(const KeptUpload& upload) const {
  json::Object params;
  params[L"client_type"] = L"pc";
  params[L"log_type"] = upload.crash ? L"crash" : L"debug";
  params[L"file_name"] = FromUtf8(upload.crash ? kDumpName : kUploadName);
  params[L"log_guid"] = upload.guid;
  params[L"version"] = kProductVersion;
  // Never through a link, and never a fifo or device: only a plain file of ours is sent.
  const Platform::FileDescriptor file(
      ::open(upload.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    throw NotAPlainFile(FromPathLenient(upload.path));
  // The descriptor's own file, by its entry in /proc: no path is looked up again.
  std::ifstream stream("/proc/self/fd/" + std::to_string(file.get()), std::ios::binary);
  if (!stream)
    Raise(Exception(L"Couldn't open " + FromPathLenient(upload.path)));
  PostServiceData(UserServiceUrl(L"/api/client_logs/create"), params, stream,
                  static_cast<std::uint64_t>(status.st_size), L"application/octet-stream",
                  context_.environment.http_sessions());
}

Internet::Url Maintenance::UserServiceUrl(const std::wstring& path) const {
  return MakeCredentialedUrl(context_.service_url + path, context_.session->email(),
                             context_.session->user_token());
}

}  // namespace Quillbeacon
