#include "LibThread/PriorityPool.h"

namespace Quillbeacon {

PriorityPool::PriorityPool(std::size_t threads) {
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    workers_.emplace_back(&PriorityPool::Work, this);
}

PriorityPool::~PriorityPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_)
    worker.join();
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
