#include "LibThread/PriorityPool.h"

namespace Quillbeacon {

PriorityPool::PriorityPool(std::size_t threads) {
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.push_back(std::make_unique<Thread>());
      workers_.back()->Begin([this] { Work(); });
    }
  } catch (...) {
    Stop();
    throw;
  }
}

PriorityPool::~PriorityPool() {
  Stop();
}

void PriorityPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (const std::unique_ptr<Thread>& worker : workers_)
    worker->Join();
}

void PriorityPool::Schedule(int priority, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push(Entry{priority, next_sequence_++, std::move(task)});
  }
  wake_.notify_one();
}

void PriorityPool::Wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void PriorityPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_)
      return;
    std::function<void()> task = std::move(const_cast<Entry&>(queue_.top()).task);
    queue_.pop();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // destroyed outside the lock, before the pool counts as idle
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0)
      idle_.notify_all();
  }
}

}  // namespace Quillbeacon
