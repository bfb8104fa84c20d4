#pragma once
// Commits of finished work that share their syncs. A Server syncs every commit before it returns;
// work that can be done again at little cost (a task of a queue that has finished, whose only
// loss would be doing it once more) may instead be committed through a SyncWindow, whose
// commits are synced at most once per window:
//
// - Run commits at once. Once it returns, the work survives a crash of the program (the commit
//   is in the file system), and it survives a loss of power once it is synced.
// - A commit is synced before Run returns when the window's last sync is `window` old or older;
//   a commit that comes sooner is left to the next synced one. So what a power loss can take
//   is the work committed since the window's last sync, which all started and finished within
//   `window` of it (one caller doing one piece after another): at most `window` of work is done
//   again. What is lost is always the newest commits, never a commit without the ones before
//   it (the log keeps its order).
// - Every other commit on the server (Transaction, GroupCommit) is synced as before, and its
//   sync makes every earlier commit of the window durable too: work accepted from a user is
//   never left unsynced.
// - Flush syncs whatever the window has left unsynced; the destructor does so too (a clean end
//   loses nothing), as does closing the server.
//
// A file that cannot be written ahead (WAL) keeps its journal, and then every commit here is
// synced as well. The window's time is the process clock's (LibCommon/Clock.h).

#include <chrono>
#include <functional>
#include <optional>

#include "LibCommon/Clock.h"
#include "LibDatabase/Server.h"

namespace Quillbeacon::Database {

class SyncWindow {
 public:
  static constexpr std::chrono::milliseconds kDefaultWindow{20};

  explicit SyncWindow(Server& server, std::chrono::milliseconds window = kDefaultWindow)
      : server_(&server), window_(window) {}
  // Flushes; a failure is logged.
  ~SyncWindow();
  SyncWindow(const SyncWindow&) = delete;
  SyncWindow& operator=(const SyncWindow&) = delete;

  // Runs the work in a transaction of its own, on the caller's thread with the server's lock
  // held, and commits it. Raises what the work or the commit raised (then nothing of the work
  // is kept). The caller must not be inside a transaction of the server.
  void Run(const std::function<void(Connection&)>& work);
  // Returns once every commit Run has made is synced. Raises Exception when the sync fails.
  void Flush();

  // Whether a commit of Run is waiting for a sync.
  bool unsynced() const;

 private:
  Server* server_;
  std::chrono::milliseconds window_;
  // Under the server's lock.
  bool unsynced_ = false;
  // None yet: the first commit is synced.
  std::optional<Clock::SteadyTime> last_sync_;
};

}  // namespace Quillbeacon::Database
