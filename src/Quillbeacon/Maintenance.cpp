#include "Quillbeacon/Maintenance.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include "Generated/Version.h"
#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceRequest.h"
#include "LibThread/Cancellation.h"
#include "LibThread/UiThread.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDumpName = "Quillbeacon.dmp";
constexpr const char* kLogName = "Quillbeacon.log";
constexpr const char* kUploadName = "debug_log.upload";
constexpr const wchar_t* kNullUuid = L"00000000-0000-0000-0000-000000000000";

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
      data_folder_(context_.environment.configuration().data_folder()) {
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
  if (!fs::exists(dump)) {
    QB_LOG(3) << L"No crash dump to upload.";
    return;
  }
  QB_LOG(3) << L"Uploading crash dump: " << FromPathLenient(dump);
  // A failed upload keeps the dump for the next pass.
  UploadClientLog(L"crash", dump);
  fs::remove(dump);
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
  const std::uintmax_t kib = fs::file_size(data_folder_ / kLogName) / 1024;
  if (kib >= kLogThresholdKiB)
    UploadLog();
  else
    QB_LOG(3) << L"The debug log is too small to upload - " << kib << L" of " << kLogThresholdKiB;
}

void Maintenance::UploadLog() {
  QB_LOG(3) << L"Uploading the debug log.";
  const fs::path upload = data_folder_ / kUploadName;
  // Left by an earlier pass whose upload failed: it gets this second try only.
  if (fs::exists(upload)) {
    try {
      UploadClientLog(L"debug", upload);
    } catch (const std::exception& error) {
      QB_LOG(2) << L"Couldn't upload the earlier debug log: '" << error << L"'";
    }
    fs::remove(upload);
  }
  ExportDebugLog(FromPath(upload));
  try {
    UploadClientLog(L"debug", upload);
  } catch (const std::exception& error) {
    // Kept for the next pass, which tries it once more before exporting anew.
    QB_LOG(2) << L"Couldn't upload the debug log: '" << error << L"'";
    return;
  }
  fs::remove(upload);
}

void Maintenance::UploadClientLog(const wchar_t* log_type, const fs::path& path) const {
  json::Object params;
  params[L"client_type"] = L"pc";
  params[L"log_type"] = log_type;
  params[L"file_name"] = FromPath(path.filename());
  params[L"log_guid"] = kNullUuid;
  params[L"version"] = kProductVersion;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    Raise(Exception(L"Couldn't open " + FromPathLenient(path)));
  const std::uint64_t size = fs::file_size(path);
  PostServiceData(UserServiceUrl(L"/api/client_logs/create"), params, file, size,
                  L"application/octet-stream", context_.environment.http_sessions());
}

Internet::Url Maintenance::UserServiceUrl(const std::wstring& path) const {
  return MakeCredentialedUrl(context_.service_url + path, context_.session->email(),
                             context_.session->user_token());
}

}  // namespace Quillbeacon
