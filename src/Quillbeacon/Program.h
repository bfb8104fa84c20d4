#pragma once
// The main program's entry: the debug log, the crash report, one instance per user, COM, the
// image library, the application object and the ready event around the message loop.

#include "Platform/Kernel/Kernel.h"

namespace Quillbeacon {

// Runs the program and answers its exit code: the message loop's, or -1 when the lock was not
// acquired or start-up or the loop failed (a process exit status of 255).
int wWinMain();

// Takes the single-instance lock "Local\QuillbeaconService", waiting up to `milliseconds`.
// Answers its handle, or null (with the reason logged) when another instance holds it.
Platform::HANDLE AcquireApplicationLock(Platform::DWORD milliseconds);

}  // namespace Quillbeacon
