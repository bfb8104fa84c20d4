#pragma once
// Weak references for work that a component posts to the UI thread, schedules on a worker, arms
// as a timer, gives to another component as a callback or runs on a thread of its own: once the
// component is gone, such work does nothing (in the spirit of Chromium's WeakPtrFactory, but
// usable across threads).
//
//   class Uploader {
//     ~Uploader() { weak_factory_.Invalidate(); ... }
//     void Next() { dispatch_.Schedule(50, weak_factory_.GetWeakRef(), [](Uploader& self) {
//                     self.Step(); }); }
//     WeakRefFactory<Uploader> weak_factory_{this};
//   };
//
// Thread contract:
// - The component owns its factory and calls Invalidate first thing in its destructor, on
//   whatever thread destroys it, before anything its work uses is torn down. Invalidate cancels
//   the factory's token (token(): requests and checks in flight under it end at once), then
//   waits until no call through one of its references runs on another thread; from then on no
//   call through them runs at all. A call running on the invalidating thread itself (a component
//   destroyed from within its own work) is not waited for; it must not touch the component after
//   that. The factory's own destructor invalidates too, as a last resort.
// - GetWeakRef, token(), copies of references and WeakRef::Run may be used on any thread.
//   Run holds the target for the whole call, so the target cannot be destroyed under it.
// - Hence a call must never wait for the thread that destroys its target (posting to it is
//   fine): the destructor would wait for the call, and the call for the destructor.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "LibThread/Cancellation.h"

namespace Quillbeacon {

namespace detail {

// What the references of one factory share: whether the target lives, and the calls running.
class Flag {
 public:
  // True when the target lives: the call is counted until Leave.
  bool Enter();
  void Leave();
  void Invalidate();
  CancellationToken token() const { return cancellation_.token(); }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool valid_ = true;
  // The thread of every call in progress, one entry per call (calls may nest).
  std::vector<std::thread::id> running_;
  CancellationSource cancellation_;
};

}  // namespace detail

template <class T>
class WeakRefFactory;

template <class T>
class WeakRef {
 public:
  // Refers to nothing: Run never calls.
  WeakRef() = default;
  // Refers to `part` for as long as the owner's target lives: a member of it, or an object it
  // keeps for its whole life. Run calls with `part` while the owner's Run would call.
  template <class O>
  WeakRef(const WeakRef<O>& owner, T* part) : flag_(owner.flag_), target_(part) {}

  // Calls function(target) unless the target is gone; true when it was called.
  template <class F>
  bool Run(F&& function) const {
    if (flag_ == nullptr || !flag_->Enter())
      return false;
    struct Leave {
      detail::Flag& flag;
      ~Leave() { flag.Leave(); }
    } leave{*flag_};
    std::forward<F>(function)(*target_);
    return true;
  }

 private:
  friend class WeakRefFactory<T>;
  template <class>
  friend class WeakRef;
  WeakRef(std::shared_ptr<detail::Flag> flag, T* target)
      : flag_(std::move(flag)), target_(target) {}

  std::shared_ptr<detail::Flag> flag_;
  T* target_ = nullptr;
};

template <class T>
class WeakRefFactory {
 public:
  explicit WeakRefFactory(T* target) : target_(target) {}
  ~WeakRefFactory() { flag_->Invalidate(); }
  WeakRefFactory(const WeakRefFactory&) = delete;
  WeakRefFactory& operator=(const WeakRefFactory&) = delete;

  WeakRef<T> GetWeakRef() const { return WeakRef<T>(flag_, target_); }
  // Cancelled by Invalidate: for the component's work in flight.
  CancellationToken token() const { return flag_->token(); }
  // Once; later calls return at once.
  void Invalidate() { flag_->Invalidate(); }

 private:
  const std::shared_ptr<detail::Flag> flag_ = std::make_shared<detail::Flag>();
  T* const target_;
};

// A function object that calls function(target, its own arguments...) while the target lives,
// and does nothing once it is gone.
template <class T, class F>
auto BindWeak(WeakRef<T> target, F function) {
  return [target = std::move(target), function = std::move(function)](auto&&... arguments) {
    target.Run(
        [&](T& object) { function(object, std::forward<decltype(arguments)>(arguments)...); });
  };
}

}  // namespace Quillbeacon
