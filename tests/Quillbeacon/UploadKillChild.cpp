// Signs a user in against a web service the way the program does and uploads the user's queue
// until it is killed or its standard input closes (then it signs out and ends with 0). It writes
// "signed in" on its standard output once the uploader has started.
// Usage: UploadKillChild <service url> <e-mail> <token>
// The environment (home, data folders, proxy settings) comes from the parent.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "LibCommon/Unicode.h"
#include "LibWin32/Gdiplus.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/RecordingUserExperience.h"
#include "Quillbeacon/Service.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace {

using namespace Quillbeacon;

// The service is on loopback: no address changes to follow.
struct NoAddressChanges : AddressChangeWatcher {};

class Reporter : public Testing::RecordingUserExperience {
 public:
  void OnAuthorized() override {
    RecordingUserExperience::OnAuthorized();
    const std::string line = "signed in\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::_Exit(3);
  }
  // Nothing is kept: the run may be long.
  void OnUploadProgress(const std::wstring&, int) override {}
  void OnBackingUp() override {}
  void OnUploadsIdle() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s service-url email token\n", argv[0]);
    return 2;
  }
  const std::wstring url = FromUtf8(argv[1]);
  GdiplusLibrary images;
  Reporter ux;
  const Environment& environment = Environment::Default();
  Dispatch dispatch;
  std::shared_ptr<UserSession> session;
  {
    InternetMonitor monitor(
        dispatch, [&ux]() -> UserExperience* { return &ux; }, url, environment,
        [](AddressChangeCallback) { return std::make_unique<NoAddressChanges>(); });
    Service service(dispatch, monitor, ux, ux, url, environment);
    service.on_authorized = [&](const json::Object& user) {
      session = std::make_shared<UserSession>(user, dispatch, environment);
    };
    service.user_session = [&] { return session; };
    service.on_logout = [&] { session.reset(); };
    service.Authorize(FromUtf8(argv[2]), FromUtf8(argv[3]));

    // The parent closes our input to stop us.
    std::thread input([&dispatch] {
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
      dispatch.Post([] { Platform::PostQuitMessage(0); });
    });
    Platform::MSG message;
    while (Platform::GetMessageW(&message))
      Platform::DispatchMessageW(&message);
    input.join();
    // Signs out: the uploader stops before the session goes.
    service.Stop();
  }
  return session ? 1 : 0;
}
