/*
 * Runs a private dbus-daemon as a child process. It writes a session configuration into the
 * object's temporary folder, spawns the daemon, and reads the bus address the daemon prints on
 * standard output. Stop ends the daemon with SIGTERM and reaps it. Start is a no-op while a child
 * runs; after Stop it spawns a new daemon on the same socket and checks that the address, without
 * its guid, matches the one recorded the first time.
 */
#include "Helpers/DbusDaemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "Helpers/BoundedWait.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"

namespace Quillbeacon::Testing {

DbusDaemon::DbusDaemon() {
  Start();
}

void DbusDaemon::Start() {
  // A positive pid_ means a child is already running, so calling Start twice is harmless.
  if (pid_ > 0)
    return;
  const std::string socket = (folder_ / "bus").string();
  // The policy lets any connection own any name, send anywhere and eavesdrop, so a test's
  // connections can claim well-known names on this bus.
  WriteFile(folder_ / "session.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  Platform::FileDescriptor read_end;
  Platform::FileDescriptor write_end;
  if (!Platform::MakePipe(read_end, write_end)) {
    ADD_FAILURE() << "no pipe for dbus-daemon's address";
    return;
  }
  // What the daemon says goes to a file of its own: as root it warns of its descriptor limit.
  const Platform::FileDescriptor messages(
      ::open((folder_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  Platform::SpawnOptions options;
  options.program = DBUS_DAEMON_PROGRAM;
  options.arguments = {"--config-file=" + (folder_ / "session.conf").string(), "--nofork",
                       "--print-address=1"};
  options.stdout_fd = write_end.get();
  options.stderr_fd = messages.get();
  // If the test process dies, the daemon receives SIGTERM instead of outliving it.
  options.parent_death_signal = SIGTERM;
  pid_ = Platform::Spawn(options);
  // The parent's copy of the write end is closed, so once the daemon exits, read returns 0 instead
  // of the pipe staying open.
  write_end.Close();
  if (pid_ < 0) {
    ADD_FAILURE() << "dbus-daemon did not start";
    return;
  }
  // The address is one line on standard output, written once the bus listens.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::string output;
  // Reads until a newline arrives or the shared deadline passes. Each poll waits only for the time
  // left, so with 300 ms remaining it blocks at most 300 ms.
  while (output.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wanted{read_end.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[256];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got <= 0)
      break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  if (output.find('\n') == std::string::npos) {
    ADD_FAILURE() << "dbus-daemon told no address: '" << output << "'";
    return;
  }
  // Without the daemon's guid, which a daemon started again at the same place does not share.
  std::string address = output.substr(0, output.find('\n'));
  // For example, "unix:path=/t/bus,guid=…" is cut down to "unix:path=/t/bus", which stays the same
  // across restarts.
  if (const std::size_t guid = address.find(",guid="); guid != std::string::npos)
    address.erase(guid);
  // On the first Start, address_ is still empty, so there is nothing to compare against.
  if (!address_.empty() && address != address_)
    ADD_FAILURE() << "dbus-daemon came back at " << address << ", not " << address_;
  address_ = address;
}

void DbusDaemon::Stop() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  Platform::WaitForChild(pid_, status);
  // Resetting pid_ makes Stop idempotent and lets Start spawn again. The destructor relies on this
  // when it calls Stop.
  pid_ = -1;
}

DbusDaemon::~DbusDaemon() {
  Stop();
}

}  // namespace Quillbeacon::Testing
