#pragma once
// A fixed set of worker threads that run queued tasks by priority: the highest priority queued
// runs next; equal priorities run first-in, first-out. A running task is never pre-empted.
//
// An exception that escapes a task is not caught: it ends the process through the terminate
// handler (the crash path). Tasks catch their own failures.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "LibThread/Thread.h"

namespace Quillbeacon {

class PriorityPool {
 public:
  // Starts the workers, each on a Thread. Raises Exception "Couldn't create thread." when one
  // cannot start, once those that started have ended.
  explicit PriorityPool(std::size_t threads);
  // Lets the running tasks finish, drops the queued ones and joins the workers.
  ~PriorityPool();
  PriorityPool(const PriorityPool&) = delete;
  PriorityPool& operator=(const PriorityPool&) = delete;

  void Schedule(int priority, std::function<void()> task);
  // Waits until no task is queued or running.
  void Wait();

 private:
  struct Entry {
    int priority;
    std::uint64_t sequence;
    std::function<void()> task;
    bool operator<(const Entry& other) const {
      // std::priority_queue takes the largest: higher priority first, then the older entry.
      if (priority != other.priority)
        return priority < other.priority;
      return sequence > other.sequence;
    }
  };

  void Work();
  // Ends the workers: the running tasks finish, the queued ones are dropped.
  void Stop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::priority_queue<Entry> queue_;
  std::uint64_t next_sequence_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Thread>> workers_;
};

}  // namespace Quillbeacon
