// Pixparcel photo.jpg ...: hands the photos named on the command line to the main program as
// one bundle labelled with the program that started this one, starting the main program when
// it is not running. Every argument is a photo, a path or a URL; there are no options.
//
// Exit code 0 once the main program has taken the bundle; 1 with a line on standard error when
// it could not be handed over, or when the main program refused it; 2 with a line on standard
// error when the main program got the bundle but did not answer in time (it hung, or ended):
// whether it shows the photos is not known, and sending them again may show them twice.

#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/PluginCommon.h"
#include "Plugins/Pixparcel/ParentProcess.h"

namespace {

constexpr int kUnanswered = 2;

int Run(int argc, char** argv) {
  using namespace Quillbeacon;
  std::vector<std::wstring> photos;
  for (int i = 1; i < argc; ++i) {
    // A name that is not UTF-8 cannot be put into the bundle: none is sent, so none goes
    // missing unnoticed.
    try {
      photos.push_back(FromUtf8(argv[i]));
    } catch (const Exception&) {
      Raise(Exception(L"the name is not UTF-8: " + FromUtf8Lenient(argv[i])));
    }
  }
  const auto own_id = static_cast<Platform::DWORD>(::getpid());
  const std::wstring label = GetSenderLabel(TakeProcessSnapshot(), own_id);
  const Platform::LRESULT answer = SendBundleToQuillbeacon(CreateBundleForPhotos(photos, label));
  if (answer == kDataRefused) {
    Raise(
        Exception(L"Quillbeacon could not take them: nobody is signed in and there is no "
                  L"connection"));
  }
  if (answer == kDataNoWindows) {
    Raise(Exception(
        L"Quillbeacon could not take them: it cannot show its windows now (its log says why)"));
  }
  if (answer == kDataUnanswered) {
    std::cerr << "Pixparcel: Quillbeacon got the photos but did not answer in time; look in its "
                 "send window before sending them again"
              << std::endl;
    return kUnanswered;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Quillbeacon::Exception& error) {
    std::cerr << "Pixparcel: the photos were not sent: " << error.what();
    if (error.code() != 0) {
      std::cerr << " (" << Quillbeacon::ToUtf8Lenient(Quillbeacon::GetErrorMessage(error.code()))
                << ")";
    }
    std::cerr << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "Pixparcel: the photos were not sent: " << error.what() << std::endl;
  }
  return 1;
}
