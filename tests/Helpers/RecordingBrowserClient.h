#pragma once
// A browser client for tests and benchmarks that records what its pages report: a page calls
// the window's native report(name, value), and the value is kept under its name (a later report
// of the same name replaces it). It counts the loads that ended, too. A test that records more
// derives from it and calls the base's handlers from its own.
//
// The "report" native holds `self` as its owner: set it to the client's own shared_ptr where the
// natives must keep the client alive, as the runtime's clients do (and reset it to end the
// cycle); left empty, the client must outlive its pages.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Browser/Browser.h"

namespace Quillbeacon::Testing {

class RecordingBrowserClient : public Platform::BrowserClient, public Platform::NativeHandler {
 public:
  bool Execute(const std::wstring& name, const std::vector<Platform::ScriptValue>& arguments,
               Platform::ScriptValue& retval, std::wstring& exception) override;
  Platform::BrowserRetVal HandleJSBinding(const std::shared_ptr<Platform::BrowserHost>& host,
                                          const std::shared_ptr<Platform::BrowserFrame>& frame,
                                          Platform::ScriptWindow& window) override;
  Platform::BrowserRetVal HandleLoadEnd(const std::shared_ptr<Platform::BrowserHost>& host,
                                        const std::shared_ptr<Platform::BrowserFrame>& frame,
                                        int status) override;

  std::shared_ptr<void> self;
  std::map<std::wstring, Platform::ScriptValue> reports;  // UI thread only
  int loads = 0;                                          // UI thread only
};

}  // namespace Quillbeacon::Testing
