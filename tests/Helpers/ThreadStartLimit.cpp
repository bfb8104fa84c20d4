#include "Helpers/ThreadStartLimit.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace Quillbeacon::Testing {

namespace {

// Far above what any thread of the program needs, so that the cap leaves room for exactly the
// stacks asked for.
constexpr std::size_t kStackSize = std::size_t{256} << 20;
// The heap of the threads that do start, and of the test itself, meanwhile.
constexpr std::size_t kSlack = std::size_t{128} << 20;

// The process's mapped address space (VmSize) in bytes.
std::size_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0)
      return std::stoull(line.substr(7)) * 1024;
  }
  throw std::runtime_error("no VmSize in /proc/self/status");
}

// 0, or the error number.
int SetDefaultStackSize(std::size_t bytes) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, bytes);
  if (error == 0)
    error = pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
  return error;
}

std::size_t DefaultStackSize() {
  pthread_attr_t attributes;
  pthread_getattr_default_np(&attributes);
  std::size_t bytes = 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
}

}  // namespace

bool ThreadStartLimit::Available() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

ThreadStartLimit::ThreadStartLimit(std::size_t threads) : stack_size_(DefaultStackSize()) {
  if (::getrlimit(RLIMIT_AS, &address_space_) != 0)
    throw std::runtime_error(std::string("getrlimit: ") + std::strerror(errno));
  if (const int error = SetDefaultStackSize(kStackSize); error != 0)
    throw std::runtime_error(std::string("pthread_setattr_default_np: ") + std::strerror(error));
  rlimit capped = address_space_;
  // Each stack comes with a guard page.
  capped.rlim_cur = MappedBytes() + threads * (kStackSize + (std::size_t{1} << 20)) + kSlack;
  if (capped.rlim_cur > address_space_.rlim_cur || ::setrlimit(RLIMIT_AS, &capped) != 0) {
    SetDefaultStackSize(stack_size_);
    throw std::runtime_error("cannot cap the address space");
  }
}

ThreadStartLimit::~ThreadStartLimit() {
  ::setrlimit(RLIMIT_AS, &address_space_);
  SetDefaultStackSize(stack_size_);
}

}  // namespace Quillbeacon::Testing
