#pragma once
// Files without read rights, unreadable also to tests that run as root: the work runs on a
// thread of its own whose capabilities, and those of the programs it starts, lack the two that
// let root read any file (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH). Capabilities belong to a
// thread, so the rest of the test keeps them. For any other user the rights alone do it.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace Quillbeacon::Testing {

inline void WithoutReadOverride(const std::function<void()>& work) {
  std::thread thread([&work] {
    if (::geteuid() == 0) {
      constexpr int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
      // Out of the bounding set, so that a program started here does not get them back.
      for (const int capability : kOverrides)
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      if (::syscall(SYS_capget, &header, data) == 0) {
        for (const int capability : kOverrides) {
          const unsigned bit = 1u << (capability % 32);
          data[capability / 32].effective &= ~bit;
          data[capability / 32].permitted &= ~bit;
          data[capability / 32].inheritable &= ~bit;
        }
        ::syscall(SYS_capset, &header, data);
      }
    }
    work();
  });
  thread.join();
}

}  // namespace Quillbeacon::Testing
