#include "Platform/Browser/Browser.h"

#include <cwctype>
#include <mutex>

#include "Platform/Base/Ascii.h"

namespace Quillbeacon::Platform {

bool ScriptValue::GetBoolValue() const {
  const bool* value = std::get_if<bool>(&value_);
  return value != nullptr && *value;
}

std::int32_t ScriptValue::GetIntValue() const {
  if (const std::int32_t* value = std::get_if<std::int32_t>(&value_))
    return *value;
  if (const double* value = std::get_if<double>(&value_)) {
    // Out-of-range doubles clamp instead of overflowing.
    if (!(*value > -2147483649.0))
      return *value != *value ? 0 : INT32_MIN;
    if (!(*value < 2147483648.0))
      return INT32_MAX;
    return static_cast<std::int32_t>(*value);
  }
  return 0;
}

double ScriptValue::GetDoubleValue() const {
  if (const double* value = std::get_if<double>(&value_))
    return *value;
  if (const std::int32_t* value = std::get_if<std::int32_t>(&value_))
    return *value;
  return 0.0;
}

std::wstring ScriptValue::GetStringValue() const {
  const std::wstring* value = std::get_if<std::wstring>(&value_);
  return value != nullptr ? *value : std::wstring();
}

const ScriptValue::Array& ScriptValue::GetArray() const {
  static const Array empty;
  const Array* value = std::get_if<Array>(&value_);
  return value != nullptr ? *value : empty;
}

const ScriptValue::Object& ScriptValue::GetObject() const {
  static const Object empty;
  const Object* value = std::get_if<Object>(&value_);
  return value != nullptr ? *value : empty;
}

namespace {

std::wstring Trim(const std::wstring& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::iswspace(text[begin]) != 0)
    ++begin;
  while (end > begin && std::iswspace(text[end - 1]) != 0)
    --end;
  return text.substr(begin, end - begin);
}

// A feature's number; "yes" and a bare name count as 1, anything unreadable as 0.
int FeatureNumber(const std::wstring& value) {
  if (value.empty() || value == L"yes")
    return 1;
  int number = 0;
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == L'-' || value[i] == L'+'))
    negative = value[i++] == L'-';
  for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9'; ++i) {
    if (number > 100000000)
      break;  // window sizes, not counters
    number = number * 10 + (value[i] - L'0');
  }
  return negative ? -number : number;
}

std::mutex runtime_lock;
std::shared_ptr<BrowserRuntime> current_runtime;

}  // namespace

void ApplyPopupBounds(const PopupFeatures& features, BrowserWindowInfo& window_info) {
  if (features.x_set)
    window_info.x = features.x;
  if (features.y_set)
    window_info.y = features.y;
  if (features.width_set)
    window_info.width = features.width;
  if (features.height_set)
    window_info.height = features.height;
}

PopupFeatures ParsePopupFeatures(const std::wstring& text) {
  PopupFeatures features;
  if (Trim(text).empty())
    return features;
  // A page that names features gets only the bars it names.
  features.menu_bar_visible = features.status_bar_visible = features.tool_bar_visible = false;
  features.location_bar_visible = features.scrollbars_visible = features.resizable = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(L',', start);
    if (comma == std::wstring::npos)
      comma = text.size();
    const std::wstring item = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty())
      continue;
    const std::size_t equals = item.find(L'=');
    const std::wstring name = AsciiLowered(Trim(item.substr(0, equals)));
    const std::wstring value =
        equals == std::wstring::npos ? std::wstring() : AsciiLowered(Trim(item.substr(equals + 1)));
    const int number = FeatureNumber(value);
    if (name == L"left" || name == L"screenx") {
      features.x = number;
      features.x_set = true;
    } else if (name == L"top" || name == L"screeny") {
      features.y = number;
      features.y_set = true;
    } else if (name == L"width" || name == L"innerwidth") {
      features.width = number;
      features.width_set = true;
    } else if (name == L"height" || name == L"innerheight") {
      features.height = number;
      features.height_set = true;
    } else if (name == L"menubar") {
      features.menu_bar_visible = number != 0;
    } else if (name == L"status") {
      features.status_bar_visible = number != 0;
    } else if (name == L"toolbar") {
      features.tool_bar_visible = number != 0;
    } else if (name == L"location") {
      features.location_bar_visible = number != 0;
    } else if (name == L"scrollbars") {
      features.scrollbars_visible = number != 0;
    } else if (name == L"resizable") {
      features.resizable = number != 0;
      // The program's pages also ask for it by its bare name, as one of their own features.
      if (equals == std::wstring::npos)
        features.additional_features.push_back(item);
    } else if (name == L"fullscreen") {
      features.fullscreen = number != 0;
    } else if (name == L"dialog") {
      features.dialog = number != 0;
    } else {
      features.additional_features.push_back(item);
    }
  }
  return features;
}

BrowserRetVal BrowserClient::HandleBeforeCreated(const std::shared_ptr<BrowserHost>&,
                                                 BrowserWindowInfo&, bool, const PopupFeatures&,
                                                 std::shared_ptr<BrowserClient>&, std::wstring&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleAfterCreated(const std::shared_ptr<BrowserHost>&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleAddressChange(const std::shared_ptr<BrowserHost>&,
                                                 const std::shared_ptr<BrowserFrame>&,
                                                 const std::wstring&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleTitleChange(const std::shared_ptr<BrowserHost>&,
                                               const std::wstring&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleBeforeBrowse(const std::shared_ptr<BrowserHost>&,
                                                const std::shared_ptr<BrowserFrame>&,
                                                const BrowserRequest&, BrowserNavType, bool) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleLoadStart(const std::shared_ptr<BrowserHost>&,
                                             const std::shared_ptr<BrowserFrame>&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleLoadEnd(const std::shared_ptr<BrowserHost>&,
                                           const std::shared_ptr<BrowserFrame>&, int) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleLoadError(const std::shared_ptr<BrowserHost>&,
                                             const std::shared_ptr<BrowserFrame>&, int,
                                             const std::wstring&, std::wstring&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleBeforeResourceLoad(const std::shared_ptr<BrowserHost>&,
                                                      BrowserRequest&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleAuthenticationRequest(const std::shared_ptr<BrowserHost>&, bool,
                                                         const std::wstring&, const std::wstring&,
                                                         const std::wstring&, std::wstring&,
                                                         std::wstring&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleBeforeMenu(const std::shared_ptr<BrowserHost>&,
                                              const BrowserMenuInfo&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleJSBinding(const std::shared_ptr<BrowserHost>&,
                                             const std::shared_ptr<BrowserFrame>&, ScriptWindow&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleBeforeWindowClose(const std::shared_ptr<BrowserHost>&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleFileDrop(const std::shared_ptr<BrowserHost>&,
                                            const std::vector<std::wstring>&) {
  return RV_CONTINUE;
}
BrowserRetVal BrowserClient::HandleConsoleMessage(const std::shared_ptr<BrowserHost>&,
                                                  const std::wstring&, const std::wstring&, int) {
  return RV_CONTINUE;
}

void BrowserInitialize(std::shared_ptr<BrowserRuntime> runtime) {
  std::lock_guard<std::mutex> hold(runtime_lock);
  current_runtime = std::move(runtime);
}

std::shared_ptr<BrowserRuntime> CurrentBrowserRuntime() {
  std::lock_guard<std::mutex> hold(runtime_lock);
  return current_runtime;
}

void BrowserDoMessageLoopWork() {
  if (std::shared_ptr<BrowserRuntime> runtime = CurrentBrowserRuntime()) {
    runtime->DoMessageLoopWork();
  }
}

void BrowserShutdown() {
  std::shared_ptr<BrowserRuntime> runtime;
  {
    std::lock_guard<std::mutex> hold(runtime_lock);
    runtime = std::move(current_runtime);
    current_runtime.reset();
  }
  if (runtime)
    runtime->Shutdown();
}

bool BrowserRegisterScheme(const std::wstring& scheme, const std::wstring& host, bool is_standard,
                           std::shared_ptr<BrowserSchemeHandlerFactory> factory) {
  std::shared_ptr<BrowserRuntime> runtime = CurrentBrowserRuntime();
  return runtime && runtime->RegisterScheme(scheme, host, is_standard, std::move(factory));
}

bool BrowserRegisterExtension(const std::wstring& name, const std::wstring& javascript_code,
                              std::shared_ptr<NativeHandler> handler) {
  std::shared_ptr<BrowserRuntime> runtime = CurrentBrowserRuntime();
  return runtime && runtime->RegisterExtension(name, javascript_code, std::move(handler));
}

bool IsClientPageUrl(const std::wstring& url) {
  static const std::wstring origin = L"http://client";
  return url.compare(0, origin.size(), origin) == 0 &&
         (url.size() == origin.size() || url[origin.size()] == L'/');
}

}  // namespace Quillbeacon::Platform
