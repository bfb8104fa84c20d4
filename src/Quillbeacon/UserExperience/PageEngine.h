#pragma once
// The page engine's life in the program. The runtime starts when a window is wanted or about to
// be, runs while any of its windows is open, and ends a while after the last one has closed: a
// program with no window open has no browser running. While it runs the UI thread's message loop
// steps it whenever it has something to say (the runtime's wake descriptor), never on a timer,
// so every callback and native still runs on the UI thread, inside a step, in the order the
// runtime delivers them.
//
// A runtime that fails during a step (its browser crashed, or was killed) is reported once and
// ended at once, its browser reaped: the next window starts a new one. Starts that keep failing
// (a browser that dies as it comes up, a profile folder another browser holds) wait longer each
// time before the next try, so that they never follow each other in a loop; a runtime that has
// shown a window ends the wait. UI thread only.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "LibThread/WeakRef.h"
#include "Platform/Browser/Browser.h"
#include "Quillbeacon/Dispatch/Dispatch.h"

namespace Quillbeacon {

class PageEngine {
 public:
  // Makes a runtime (raises when it cannot start one).
  using Factory = std::function<std::shared_ptr<Platform::BrowserRuntime>()>;
  // Runs once a new runtime is current, before any window opens in it: what every runtime needs
  // registered (the program's scheme and script extension).
  using Prepare = std::function<void()>;
  // A step raised: the runtime has failed.
  using Failed = std::function<void(const std::exception& error)>;

  // How long the browser outlives its last window. A user who closes a window often opens
  // another soon after (the send window after a look at the status, the history after a send,
  // the next share): within this time that window opens warm, in about a tenth of a second,
  // instead of paying a cold start of about a second and the browser's start-up CPU again. An
  // idle browser costs some 300 MB and a hundred wake-ups a second, which half a minute after
  // the last use is a fair price; longer would keep it for most short breaks.
  static constexpr std::chrono::milliseconds kLinger{30000};

  // Starts nothing yet. The dispatcher must outlive this object.
  PageEngine(Dispatch& dispatch, Factory factory, Prepare prepare, Failed failed,
             std::chrono::milliseconds linger = kLinger);
  // Ends the runtime, if one runs.
  ~PageEngine();
  PageEngine(const PageEngine&) = delete;
  PageEngine& operator=(const PageEngine&) = delete;

  // How long the next start waits after failures that followed each other without a window
  // shown in between: none after the first, then these, the last for every further one.
  static constexpr std::chrono::milliseconds kRetryDelays[] = {
      std::chrono::milliseconds(0), std::chrono::seconds(2), std::chrono::seconds(10),
      std::chrono::seconds(60), std::chrono::minutes(5)};

  // Makes sure a runtime is current, starting one when none runs; false (logged) when none can
  // start, or none may yet after failed ones (why_not() says which). Holds off the end: a start
  // that no window follows ends after the linger, counted from now.
  bool Start();
  // Why the last Start answered false, in words for the log; empty after one that succeeded.
  const std::wstring& why_not() const { return why_not_; }
  // Whether a runtime is in place.
  bool running() const { return runtime_ != nullptr; }
  // Whether the end is due once the linger has passed (no window open).
  bool ending() const { return linger_timer_ != 0; }

 private:
  // The wake descriptor's work: one step, then the end armed or held off by the windows left.
  void Step();
  // Arms the end when no window is open, holds it off while one is.
  void Review();
  void Stop();
  void KillLinger();
  // A start or a runtime failed: the next start waits as kRetryDelays says.
  void NoteFailure();

  Dispatch& dispatch_;
  Factory factory_;
  Prepare prepare_;
  Failed failed_;
  const std::chrono::milliseconds linger_;
  std::shared_ptr<Platform::BrowserRuntime> runtime_;
  Platform::UINT_PTR watch_ = 0;
  Platform::UINT_PTR linger_timer_ = 0;
  // Failures since a runtime last showed a window, and when the next start may be.
  std::size_t failures_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
  std::wstring why_not_;
  WeakRefFactory<PageEngine> weak_factory_{this};
};

}  // namespace Quillbeacon
