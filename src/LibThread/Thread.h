#pragma once
// A thread that runs one function object.
//
// The owner joins: the destructor waits for a running function to return, so the function can
// never run on after its object is gone. The function itself may destroy its object: the thread
// is then let go, and the function object lives on until it returns. An exception that escapes
// the function is not caught here; it ends the process through the terminate handler (the crash
// path).
//
// Every thread the program starts is one of these, a pool's workers included (a vector of
// std::unique_ptr<Thread>, or a std::array of them); tests may start bare std::threads.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Quillbeacon {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Stores the function and starts a thread that runs it. Raises Exception
  // "Couldn't create thread." when no thread can be started, and "Thread is already running."
  // while the previous function still runs.
  void Begin(std::function<void()> function);

  // True from Begin until the function has returned.
  bool IsRunning() const { return state_->running.load(std::memory_order_acquire); }

  // Waits without time limit until the function has returned; at once when none runs. A
  // thread joining itself returns at once.
  void Join();

 private:
  // What the running thread uses: shared with it, so that it stays valid when the function
  // destroys the object that started it.
  struct State {
    std::function<void()> function;
    std::atomic<bool> running{false};
    std::atomic<std::thread::id> id{};
  };

  static void ThreadProc(std::shared_ptr<State> state);

  bool OnOwnThread() const { return std::this_thread::get_id() == state_->id.load(); }

  std::mutex mutex_;  // guards thread_ and the function against concurrent Begin and Join
  std::thread thread_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace Quillbeacon
