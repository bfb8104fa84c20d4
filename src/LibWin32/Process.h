#pragma once
// Starting other programs. A program is always started by its absolute path with an argument
// vector: no shell and no search path ever sees the arguments. The child gets the caller's
// environment and, unless told otherwise, its current folder and standard streams; no other
// descriptor of this process.
//
// Both functions log and swallow every failure, so that a caller can go on without the child;
// the result still tells a failure (nothing) from an exit code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace Quillbeacon::Win32 {

// The exit code of a child, or nothing when it could not be started or how it ended cannot be
// learnt (waitpid failed). A child ended by a signal reads as 128 + the signal's number.
using ExitCode = std::optional<std::uint32_t>;

// Starts the program. With `wait`, waits until it ends and answers its exit code; without,
// answers 0 at once (the child is reaped by the system when it ends). A `folder` that is not
// empty is the child's working folder. Without `inherit_handles` nothing of this process
// reaches the child: its standard streams are /dev/null and, when not waited for, it leads a
// session of its own (no terminal of ours signals it).
ExitCode CreateProcessW(const std::wstring& path, const std::vector<std::wstring>& arguments,
                        bool wait, const std::wstring& folder = {}, bool inherit_handles = true);

// Starts the program and waits for it to end, at most `time_limit` on the process clock
// (LibCommon/Clock.h). A child still running then is killed and reaped, and the answer is
// nothing; `timed_out`, when given, tells this case from a child that could not be started.
// Streams and folder as CreateProcessW with `wait` and the defaults.
ExitCode CreateProcessWithin(const std::wstring& path, const std::vector<std::wstring>& arguments,
                             std::chrono::milliseconds time_limit, bool* timed_out = nullptr);

// Runs the program with pipes on its standard input and output (standard error goes nowhere):
// writes `input` as UTF-16LE while reading the child's output, closes the child's input once all
// is written, and appends what the child wrote, read as UTF-16LE, to `output` until the child
// closes its output. A child that has neither finished within `time_limit` nor exited soon
// after closing its output is killed; `output` keeps what had arrived. So is a child that
// writes more than `output_limit` bytes; `output` then keeps the first `output_limit`. When
// given, `cut_short` tells whether the output was cut off by either limit.
ExitCode CreateProcessWithPipes(const std::wstring& path,
                                const std::vector<std::wstring>& arguments,
                                const std::wstring& input, std::wstring& output,
                                std::chrono::milliseconds time_limit = std::chrono::minutes(2),
                                std::size_t output_limit = std::numeric_limits<std::size_t>::max(),
                                bool* cut_short = nullptr);

}  // namespace Quillbeacon::Win32
