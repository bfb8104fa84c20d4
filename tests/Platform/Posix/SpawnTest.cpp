#include "Platform/Posix/Spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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

// A free descriptor number from `from` up to `to`; -1 when all are taken.
int FreeDescriptorBetween(int from, int to) {
  for (int fd = from; fd <= to; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      return fd;
  }
  return -1;
}

// A standard stream's source may have the number of a place that another descriptor takes in the
// child: each goes where it was asked, whatever the order of placing.
TEST(SpawnTest, NoSourceIsOverwrittenBeforeItIsPlaced) {
  for (const bool on_stdin : {false, true}) {
    SCOPED_TRACE(on_stdin ? "the output's source is our 0" : "the output's source is among 3-17");
    FileDescriptor in_read, in_write, out_read, out_write, extra_read, extra_write;
    ASSERT_TRUE(MakePipe(in_read, in_write));
    ASSERT_TRUE(MakePipe(out_read, out_write));
    ASSERT_TRUE(MakePipe(extra_read, extra_write));
    // The child's input is there before it starts.
    ASSERT_EQ(::write(in_write.get(), "x\n", 2), 2);
    in_write.Close();
    SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", "read line; echo \"out $line\"; echo extra >&3"};
    options.stdin_fd = in_read.get();
    FileDescriptor saved_stdin;
    if (on_stdin) {
      // Our descriptor 0 is the output pipe for the while; the child's input is another pipe,
      // placed first.
      saved_stdin.Reset(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
      ASSERT_TRUE(saved_stdin);
      ASSERT_EQ(::dup2(out_write.get(), STDIN_FILENO), STDIN_FILENO);
      options.stdout_fd = STDIN_FILENO;
      options.extra_fds = {extra_write.get()};
    } else {
      const int number = FreeDescriptorBetween(3, 17);
      ASSERT_GE(number, 3) << "no free descriptor among 3-17";
      out_write.Reset(::fcntl(out_write.get(), F_DUPFD_CLOEXEC, number));
      ASSERT_EQ(out_write.get(), number);
      options.stdout_fd = number;
      // Extra descriptors up to the output's number and one past it.
      options.extra_fds.assign(static_cast<std::size_t>(number - 1), extra_write.get());
    }
    const pid_t pid = Spawn(options);
    if (on_stdin) {
      ASSERT_EQ(::dup2(saved_stdin.get(), STDIN_FILENO), STDIN_FILENO);
    }
    ASSERT_GT(pid, 0);
    out_write.Close();
    extra_write.Close();
    in_read.Close();
    EXPECT_EQ(ReadAll(out_read.get()), "out x\n");
    EXPECT_EQ(ReadAll(extra_read.get()), "extra\n");
    int status = 0;
    ASSERT_EQ(WaitForChild(pid, status), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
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
