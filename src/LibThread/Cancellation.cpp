#include "LibThread/Cancellation.h"

#include <utility>

namespace Quillbeacon {
namespace {

thread_local CancellationToken current;

}  // namespace

CancellationToken CancellationToken::Current() {
  return current;
}

ScopedCancellation::ScopedCancellation(CancellationToken token)
    : previous_(std::exchange(current, std::move(token))) {}

ScopedCancellation::~ScopedCancellation() {
  current = std::move(previous_);
}

}  // namespace Quillbeacon
