#pragma once
// The page engine's life in the program. The runtime starts when a window is wanted or about to
// be, runs while any of its windows is open, and ends a while after the last one has closed: a
// program with no window open has no browser running. While it runs the UI thread's message loop
// steps it whenever it has something to say (the runtime's wake descriptor), never on a timer,
// so every callback and native still runs on the UI thread, inside a step, in the order the
// runtime delivers them.
//
// A runtime that fails during a step is reported once and stays in place, dead: it is the
// owner's to decide that no window will open any more. UI thread only.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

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

  // Makes sure a runtime is current, starting one when none runs; false (logged) when none can
  // start. Holds off the end: a start that no window follows ends after the linger, counted
  // from now.
  bool Start();
  // Whether a runtime is in place (running, or failed and kept).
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

  Dispatch& dispatch_;
  Factory factory_;
  Prepare prepare_;
  Failed failed_;
  const std::chrono::milliseconds linger_;
  std::shared_ptr<Platform::BrowserRuntime> runtime_;
  Platform::UINT_PTR watch_ = 0;
  Platform::UINT_PTR linger_timer_ = 0;
  bool failed_once_ = false;
  WeakRefFactory<PageEngine> weak_factory_{this};
};

}  // namespace Quillbeacon
