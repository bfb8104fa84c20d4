/*
 * Gives the program a thin front over a shared Impl, which owns the browser process, its windows
 * and the registration tables. The constructor starts the browser; if starting throws, it stops it
 * before rethrowing. The destructor and Shutdown both call Stop, so Stop can run twice.
 * Registrations fill Impl's scheme and extension tables. The screenshot and drag calls become
 * DevTools commands sent on the given window's session.
 */
#include "Platform/Chromium/ChromiumBrowser.h"

#include <algorithm>
#include <cstdlib>

#include "LibCommon/Base64.h"
#include "Platform/Chromium/ChromiumBrowserImpl.h"

namespace Quillbeacon::Platform {

using namespace chromium;

// A variable counts only when it is set and not empty, so "DISPLAY=" with no value means no
// display.
bool ChromiumBrowserOptions::DisplayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return true;
  }
  return false;
}

ChromiumBrowserRuntime::ChromiumBrowserRuntime(ChromiumBrowserOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  try {
    impl_->Start();
  } catch (...) {
    impl_->Stop();
    throw;
  }
}

ChromiumBrowserRuntime::~ChromiumBrowserRuntime() {
  impl_->Stop();
}

void ChromiumBrowserRuntime::DoMessageLoopWork() {
  impl_->RunDue();
}

int ChromiumBrowserRuntime::WakeDescriptor() {
  return impl_->wake_.get();
}

std::size_t ChromiumBrowserRuntime::WindowCount() const {
  return impl_->hosts_.size();
}

void ChromiumBrowserRuntime::Shutdown() {
  impl_->Stop();
}

bool ChromiumBrowserRuntime::RegisterScheme(const std::wstring& scheme, const std::wstring& host,
                                            bool,
                                            std::shared_ptr<BrowserSchemeHandlerFactory> factory) {
  // The browser's requests are paused for "http://client" only.
  if (!factory || scheme != L"http" || host != L"client")
    return false;
  // A second registration for the same scheme and host replaces the earlier factory.
  std::lock_guard<std::mutex> hold(impl_->lock_);
  impl_->schemes_[{scheme, host}] = std::move(factory);
  return true;
}

bool ChromiumBrowserRuntime::RegisterExtension(const std::wstring&,
                                               const std::wstring& javascript_code,
                                               std::shared_ptr<NativeHandler> handler) {
  if (!handler)
    return false;
  std::vector<std::wstring> names;
  // Each "native function name();" becomes a stub that calls the bridge, and the translated code
  // is appended, so extensions pile up in the order registered. A name declared again maps to the
  // latest handler, and the name argument is unused.
  impl_->extension_script_ += TranslateExtension(javascript_code, names) + "\n";
  for (const std::wstring& name : names)
    impl_->extension_natives_[name] = handler;
  return true;
}

std::shared_ptr<BrowserHost> ChromiumBrowserRuntime::CreateBrowserSync(
    const BrowserWindowInfo& window_info, std::shared_ptr<BrowserClient> client,
    const std::wstring& url) {
  return impl_->CreateBrowser(window_info, std::move(client), url);
}

void ChromiumBrowserRuntime::WaitUntilStarted() {
  impl_->AwaitStart();
}

void ChromiumBrowserRuntime::WaitForWork(int timeout_ms) {
  impl_->WaitForWork(timeout_ms);
}

int ChromiumBrowserRuntime::process_id() const {
  return impl_->pid_;
}

std::size_t ChromiumBrowserRuntime::LargestMessageKept() const {
  return impl_->largest_kept_;
}

std::size_t ChromiumBrowserRuntime::FramesKept() const {
  std::lock_guard<std::mutex> hold(impl_->lock_);
  // The three frame tables can differ in size, so the largest of them is reported.
  return std::max(
      {impl_->frame_origins_.size(), impl_->frame_sessions_.size(), impl_->frame_parents_.size()});
}

std::string ChromiumBrowserRuntime::CaptureScreenshot(BrowserHost& browser) {
  // The browser passed in must be an Impl::Host made by this runtime, since the cast is static.
  auto& host = static_cast<Impl::Host&>(browser);
  Json shot = impl_->Call("Page.captureScreenshot", {{"format", "png"}}, host.session_);
  return DecodeBase64(StringMember(shot, "data"));
}

void ChromiumBrowserRuntime::DropFiles(BrowserHost& browser, const std::vector<std::wstring>& files,
                                       int x, int y) {
  auto& host = static_cast<Impl::Host&>(browser);
  Json paths = Json::array();
  for (const std::wstring& file : files)
    paths.push_back(Utf8(file));
  const Json data = {{"items", Json::array()}, {"files", paths}, {"dragOperationsMask", 1}};
  // The same data goes with all three events, in the order a real drag delivers them. A
  // dragOperationsMask of 1 offers the page only a copy.
  for (const char* type : {"dragEnter", "dragOver", "drop"}) {
    impl_->Call("Input.dispatchDragEvent", {{"type", type}, {"x", x}, {"y", y}, {"data", data}},
                host.session_);
  }
}

}  // namespace Quillbeacon::Platform
