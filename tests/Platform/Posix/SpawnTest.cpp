#include "Platform/Posix/Spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {
namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

TEST(SpawnTest, ExtraDescriptorsBecomeThreeAndFourAndNothingElseLeaks) {
  FileDescriptor read3, write3, read4, write4, stray_read, stray_write;
  ASSERT_TRUE(MakePipe(read3, write3));
  ASSERT_TRUE(MakePipe(read4, write4));
  ASSERT_TRUE(MakePipe(stray_read, stray_write));
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c",
                       "echo three >&3; echo four >&4;"
                       "if { true >&5; } 2>/dev/null; then echo leaked >&3; fi"};
  options.extra_fds = {write3.get(), write4.get()};
  const pid_t pid = Spawn(options);
  ASSERT_GT(pid, 0);
  write3.Close();
  write4.Close();
  stray_write.Close();
  EXPECT_EQ(ReadAll(read3.get()), "three\n");
  EXPECT_EQ(ReadAll(read4.get()), "four\n");
  int status = 0;
  ASSERT_EQ(WaitForChild(pid, status), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SpawnTest, OneDescriptorMayBeGivenTwice) {
  FileDescriptor read_end, write_end;
  ASSERT_TRUE(MakePipe(read_end, write_end));
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "echo a >&3; echo b >&4"};
  options.extra_fds = {write_end.get(), write_end.get()};
  const pid_t pid = Spawn(options);
  ASSERT_GT(pid, 0);
  write_end.Close();
  EXPECT_EQ(ReadAll(read_end.get()), "a\nb\n");
  int status = 0;
  ASSERT_EQ(WaitForChild(pid, status), pid);
}

TEST(SpawnTest, ChildEndsWithTheThreadThatStartedIt) {
  FileDescriptor read_end, write_end;
  ASSERT_TRUE(MakePipe(read_end, write_end));
  pid_t pid = -1;
  std::thread starter([&] {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.arguments = {"60"};
    options.stdout_fd = write_end.get();
    options.parent_death_signal = SIGKILL;
    pid = Spawn(options);
  });
  starter.join();
  ASSERT_GT(pid, 0);
  write_end.Close();
  // The pipe ends when the child does: well before its minute is up.
  EXPECT_EQ(ReadAll(read_end.get()), "");
  int status = 0;
  ASSERT_EQ(WaitForChild(pid, status), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace Quillbeacon::Platform
