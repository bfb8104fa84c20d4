#pragma once
// Cancelling work in flight: a request being sent, a download, a check.
//
// The owner of the work keeps a CancellationSource and hands its tokens to the work. Cancel is
// final and may be called from any thread: every token of the source answers true from then on.
// The work looks at its token between steps; LibInternet's requests look at theirs while they
// wait for the network and end at once (status 901). A default token is never cancelled.
//
// A ScopedCancellation makes a token the calling thread's current one for its lifetime, so that
// requests sent on that thread end when the token is cancelled without every layer in between
// passing the token along (the uploader's step reaches the image cache's download that way).
// Scopes nest: the innermost token is current, and leaving a scope restores the previous one.

#include <atomic>
#include <memory>

namespace Quillbeacon {

class CancellationToken {
 public:
  // Never cancelled.
  CancellationToken() = default;

  bool IsCancelled() const { return state_ != nullptr && state_->load(std::memory_order_acquire); }

  // The calling thread's current token (ScopedCancellation); outside every scope, one that is
  // never cancelled.
  static CancellationToken Current();

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<const std::atomic<bool>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<const std::atomic<bool>> state_;
};

class CancellationSource {
 public:
  CancellationSource() = default;

  // Any thread; final.
  void Cancel() { state_->store(true, std::memory_order_release); }
  bool IsCancelled() const { return state_->load(std::memory_order_acquire); }
  CancellationToken token() const { return CancellationToken(state_); }

 private:
  std::shared_ptr<std::atomic<bool>> state_ = std::make_shared<std::atomic<bool>>(false);
};

class ScopedCancellation {
 public:
  explicit ScopedCancellation(CancellationToken token);
  ~ScopedCancellation();
  ScopedCancellation(const ScopedCancellation&) = delete;
  ScopedCancellation& operator=(const ScopedCancellation&) = delete;

 private:
  CancellationToken previous_;
};

}  // namespace Quillbeacon
