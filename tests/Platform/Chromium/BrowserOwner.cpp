// Starts the Chromium runtime with the profile folder it is given, shows a page, writes the
// browser's process id on standard output and waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "Platform/Chromium/ChromiumBrowser.h"

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  using namespace Quillbeacon::Platform;
  ChromiumBrowserOptions options;
  options.profile_folder = argv[1];
  ChromiumBrowserRuntime runtime(options);
  runtime.CreateBrowserSync({}, std::make_shared<BrowserClient>(), L"about:blank");
  std::printf("%d\n", runtime.process_id());
  std::fflush(stdout);
  for (;;)
    ::pause();
}
