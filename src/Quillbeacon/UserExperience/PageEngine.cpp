#include "Quillbeacon/UserExperience/PageEngine.h"

#include <poll.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon {

PageEngine::PageEngine(Dispatch& dispatch, Factory factory, Prepare prepare, Failed failed,
                       std::chrono::milliseconds linger)
    : dispatch_(dispatch),
      factory_(std::move(factory)),
      prepare_(std::move(prepare)),
      failed_(std::move(failed)),
      linger_(linger) {}

PageEngine::~PageEngine() {
  weak_factory_.Invalidate();
  Stop();
}

bool PageEngine::Start() {
  if (!runtime_) {
    if (failures_ > 0 && GetClock().SteadyNow() < retry_at_) {
      why_not_ =
          L"the browser failed " + std::to_wstring(failures_) +
          L" times in a row; it is tried again in " +
          std::to_wstring(
              std::chrono::ceil<std::chrono::seconds>(retry_at_ - GetClock().SteadyNow()).count()) +
          L" s";
      QB_LOG(2) << L"The page engine does not start yet: " << why_not_;
      return false;
    }
    std::shared_ptr<Platform::BrowserRuntime> runtime;
    try {
      runtime = factory_();
    } catch (const std::exception& error) {
      // The program still signs in, uploads and shows its icon; only the pages are missing.
      QB_LOG(1) << L"Couldn't start the page engine, e:" << error;
      why_not_ = L"the browser could not start: " + FromUtf8Lenient(error.what());
      NoteFailure();
      return false;
    }
    if (!runtime) {
      why_not_ = L"there is no browser";
      return false;
    }
    QB_LOG(3) << L"The page engine starts.";
    runtime_ = std::move(runtime);
    Platform::BrowserInitialize(runtime_);
    try {
      if (prepare_)
        prepare_();
    } catch (const std::exception& error) {
      QB_LOG(1) << L"Couldn't prepare the page engine, e:" << error;
      why_not_ = L"the browser could not be prepared: " + FromUtf8Lenient(error.what());
      Stop();
      NoteFailure();
      return false;
    }
    const int wake = runtime_->WakeDescriptor();
    if (wake >= 0) {
      watch_ = Platform::WatchDescriptor(wake, POLLIN, Platform::WatchTime::max(),
                                         [this](short) { Step(); });
    }
  }
  why_not_.clear();
  // Counted from now: the window on its way has that long to open.
  KillLinger();
  Review();
  return true;
}

void PageEngine::Step() {
  if (!runtime_)
    return;
  try {
    runtime_->DoMessageLoopWork();
  } catch (const std::exception& error) {
    // A browser that died took its windows along: it is ended here (and reaped), and the next
    // window starts another.
    Stop();
    NoteFailure();
    if (failed_)
      failed_(error);
    return;
  }
  Review();
}

void PageEngine::NoteFailure() {
  const std::size_t last = std::size(kRetryDelays) - 1;
  retry_at_ = GetClock().SteadyNow() + kRetryDelays[std::min(failures_, last)];
  ++failures_;
}

void PageEngine::Review() {
  if (!runtime_)
    return;
  if (runtime_->WindowCount() > 0) {
    // A browser that shows a window is a good one, whatever came before.
    failures_ = 0;
    KillLinger();
    return;
  }
  if (linger_timer_ != 0)
    return;
  linger_timer_ = dispatch_.SetOneShotTimer(
      static_cast<Platform::UINT>(linger_.count()), weak_factory_.GetWeakRef(),
      [](PageEngine& self, Platform::UINT_PTR) {
        self.linger_timer_ = 0;
        // A window opened meanwhile keeps it; its close arms the end again.
        if (self.runtime_ && self.runtime_->WindowCount() == 0) {
          QB_LOG(3) << L"The page engine ends: no window has been open for a while.";
          // It ran until it was no longer needed: a good one, whatever came before.
          self.failures_ = 0;
          self.Stop();
        }
      });
}

void PageEngine::KillLinger() {
  if (linger_timer_ != 0)
    dispatch_.KillTimer(std::exchange(linger_timer_, 0));
}

void PageEngine::Stop() {
  KillLinger();
  if (watch_ != 0)
    Platform::UnwatchDescriptor(std::exchange(watch_, 0));
  if (!runtime_)
    return;
  std::shared_ptr<Platform::BrowserRuntime> runtime = std::move(runtime_);
  // Only our own: a runtime someone else made current meanwhile stays theirs.
  if (Platform::CurrentBrowserRuntime() == runtime)
    Platform::BrowserShutdown();
  else
    runtime->Shutdown();
}

}  // namespace Quillbeacon
