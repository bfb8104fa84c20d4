/*
 * Records what pages report and counts finished loads. HandleJSBinding installs this object as
 * each window's "report" native, Execute stores the values, and HandleLoadEnd counts the loads.
 */
#include "Helpers/RecordingBrowserClient.h"

namespace Quillbeacon::Testing {

using namespace Platform;

// Calls with any number of arguments other than two are ignored but still report success.
bool RecordingBrowserClient::Execute(const std::wstring&, const std::vector<ScriptValue>& arguments,
                                     ScriptValue&, std::wstring&) {
  if (arguments.size() == 2)
    reports[arguments[0].GetStringValue()] = arguments[1];
  return true;
}

BrowserRetVal RecordingBrowserClient::HandleJSBinding(const std::shared_ptr<BrowserHost>&,
                                                      const std::shared_ptr<BrowserFrame>&,
                                                      ScriptWindow& window) {
  // The aliasing shared_ptr shares ownership with self while pointing at this object, so an empty
  // self owns nothing.
  window.SetFunction(L"report", std::shared_ptr<NativeHandler>(self, this));
  return RV_CONTINUE;
}

BrowserRetVal RecordingBrowserClient::HandleLoadEnd(const std::shared_ptr<BrowserHost>&,
                                                    const std::shared_ptr<BrowserFrame>&, int) {
  ++loads;
  return RV_CONTINUE;
}

}  // namespace Quillbeacon::Testing
