#pragma once
// Lets only a given number of further threads start in this process, so that the next start
// meets the C library's real failure (EAGAIN from pthread_create, "Couldn't create thread." from
// Thread). Every new thread gets a large stack and the address space is capped at what the
// process maps now plus room for that many stacks and some slack for the heap; both are put back
// at the end of the scope.
//
// A process under a sanitizer maps its shadow memory as it goes, which a cap would break:
// Available() is false there, and the tests that need a limit skip.

#include <sys/resource.h>

#include <cstddef>

namespace Quillbeacon::Testing {

class ThreadStartLimit {
 public:
  static bool Available();

  // Raises std::runtime_error when the limit cannot be set.
  explicit ThreadStartLimit(std::size_t threads);
  ~ThreadStartLimit();
  ThreadStartLimit(const ThreadStartLimit&) = delete;
  ThreadStartLimit& operator=(const ThreadStartLimit&) = delete;

 private:
  rlimit address_space_{};
  std::size_t stack_size_ = 0;
};

}  // namespace Quillbeacon::Testing
