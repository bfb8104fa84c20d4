/*
 * Runs the send window's page and feeds it bundles, groups and error reports, holding them back
 * until the page has loaded. Before that, scripts wait in the window's pending_scripts_ and bundle
 * and group texts wait in two function-local static queues shared by the whole process.
 * HandleLoadEnd sets page_loaded_, runs the waiting scripts in call order, merges every queued
 * bundle into one AddToBundle call and replays the groups through AddGroup. AddToBundle runs
 * ResolveShortcuts, then RemoveUnsupported, with HandleError as the report, and passes the JSON to
 * the page as an escaped string. A connection observer, guarded by lock_, is added on the page's
 * request and removed on reconnect or close.
 */
#include "Quillbeacon/UserExperience/PixparcelWindow.h"

#include <exception>
#include <optional>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibPlugin/Config.h"
#include "LibWin32/DataObject.h"
#include "LibWin32/Uuid.h"
#include "Platform/Shell/DragDrop.h"
#include "Platform/Windowing/Input.h"
#include "Platform/Windowing/WindowTree.h"
#include "Quillbeacon/UserData/UserSession.h"
#include "Quillbeacon/UserExperience/PageWindows.h"
#include "Quillbeacon/UserExperience/PhotoList.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

// Page() appends the mode's query to this path; kSendHistory, for example, gives
// "/send_bundle.htm?mode=history".
constexpr const wchar_t* kPage = L"/send_bundle.htm";

// Scripts that hand the page a JSON text: the prefix, the text escaped, the suffix.
constexpr const wchar_t* kAddToBundle = L"qb_add_to_bundle( JSON.parse( \"";
constexpr const wchar_t* kCreateGroup = L"qb_create_group( JSON.parse( \"";
constexpr const wchar_t* kHandleError = L"qb_handle_error( JSON.parse( \"";
// Closes the quoted string and both calls opened by each prefix, so the escaped text sits inside a
// JavaScript string literal.
constexpr const wchar_t* kJsonCallEnd = L"\" ) );";

// A function-local static, made on first use and shared by every window, so texts queued while no
// window exists reach the next one.
std::vector<std::wstring>& BundleQueue() {
  static std::vector<std::wstring> queue;
  return queue;
}

std::vector<std::wstring>& GroupQueue() {
  static std::vector<std::wstring> queue;
  return queue;
}

// Adds the text to the queue unless both queues would then be over their bounds.
void QueueWithinBounds(std::vector<std::wstring>& queue, const std::wstring& text) {
  // Both counts start with the new text, so the bound is checked on the totals after the push: 255
  // queued texts plus this one make 256, which passes, but a 257th raises.
  std::size_t texts = 1;
  std::size_t characters = text.size();
  // Both queues are summed, whichever one takes the text, because the bound is a shared one.
  for (const std::vector<std::wstring>* waiting : {&BundleQueue(), &GroupQueue()}) {
    texts += waiting->size();
    for (const std::wstring& queued : *waiting)
      characters += queued.size();
  }
  if (texts > PixparcelWindow::kMaxQueuedTexts ||
      characters > PixparcelWindow::kMaxQueuedCharacters) {
    // The message gives the sizes without this text. The raise comes before push_back, so the
    // queue stays as it was.
    Raise(Exception(L"The data waiting for the send window is at its bound (" +
                    std::to_wstring(texts - 1) + L" texts, " +
                    std::to_wstring(characters - text.size()) + L" characters): " +
                    std::to_wstring(text.size()) + L" more characters refused."));
  }
  queue.push_back(text);
}

std::wstring PageCall(const wchar_t* prefix, const std::wstring& json_text) {
  // The JSON text becomes a JavaScript string literal, which the page's JSON.parse turns back into
  // an object.
  return prefix + EscapeJavaScriptString(json_text) + kJsonCallEnd;
}

// A dropped file as a URL: the path without repeated separators. A backslash is part of a
// name here, not a separator.
std::wstring DroppedFileUrl(const std::wstring& name) {
  std::wstring path;
  for (wchar_t c : name) {
    if (c == L'/' && !path.empty() && path.back() == L'/')
      continue;
    path += c;
  }
  return L"file://" + path;
}

std::wstring NewUuid() {
  return Win32::UuidToStringW(Win32::UuidCreate());
}

}  // namespace

PixparcelWindow::PixparcelWindow(PageWindowContext& context, SendWindowContext& send_context,
                                 SendWindowMode mode)
    : BasicCefWindow(context), send_context_(send_context), mode_(mode) {
  // Each callback answers COPY only when its handler returns true, and NONE otherwise, so a
  // refused drag shows as refused.
  drop_target_.drop_callback = [this] { return OnDragDrop() ? DROPEFFECT_COPY : DROPEFFECT_NONE; };
  drop_target_.enter_callback = [this] {
    return OnDragEnter() ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  };
  EnableContextMenu();
  RegisterNative(L"monitorInternet", [this](const ScriptArguments&) { MonitorInternet(); });
  RegisterNative(L"showStatus", [this](const ScriptArguments&) { send_context_.ShowStatus(); });
  // This goes through this class's RunScript, so it waits in pending_scripts_ and runs first once
  // the page has loaded.
  RunScript(L"qb_show_window();");
}

PixparcelWindow::~PixparcelWindow() = default;

std::wstring PixparcelWindow::Page() const {
  static constexpr const wchar_t* kSuffixes[] = {
      L"", L"?mode=empty", L"?mode=apptour", L"?mode=settings", L"?mode=history", L"?mode=plugins"};
  // A mode past the table falls back to the plain page; mode 6, for example, gives index 0 and no
  // query.
  const std::uint32_t index = mode_ < std::size(kSuffixes) ? static_cast<std::uint32_t>(mode_) : 0u;
  return std::wstring(kPage) + kSuffixes[index];
}

DWORD PixparcelWindow::Style() const {
  return kMinimizableStyle;
}

BrowserRetVal PixparcelWindow::HandleAfterCreated(const BrowserPtr& browser) {
  const BrowserRetVal result = BasicCefWindow::HandleAfterCreated(browser);
  // The window opens where the user is pointing (at the tray icon, usually).
  int x = 0, y = 0;
  if (browser->GetCursorPosition(x, y))
    browser->MoveWindow(x, y);
  // With nobody signed in, nothing is prefetched.
  if (std::shared_ptr<UserSession> session = send_context_.Session())
    session->service_cache().PreFetch({L"services"});
  return result;
}

void PixparcelWindow::RunScript(const std::wstring& script) {
  if (page_loaded_)
    BasicCefWindow::RunScript(script);
  else
    pending_scripts_.push_back(script);
}

void PixparcelWindow::AddToBundle(const std::wstring& text) {
  if (!page_loaded_) {
    // Refused now, while the sender can still hear it, rather than dropped at the merge.
    json::Parse(text);
    // The parse result is discarded: it only makes bad text throw before anything is queued. The
    // photo checks run later, on the merged bundle.
    QueueBundle(text);
    return;
  }
  json::Object bundle = json::Parse(text);
  // Shortcuts are resolved first, so a shortcut is judged by its target's extension. The reports
  // carry no photo id, only the URL's file name.
  ResolveShortcuts(bundle, [this](const std::wstring& url) { HandleError(L"", url, L"invalid"); });
  RemoveUnsupported(bundle,
                    [this](const std::wstring& url) { HandleError(L"", url, L"unsupported"); });
  if (std::shared_ptr<UserSession> session = send_context_.Session()) {
    const json::Object& checked = bundle;
    session->CachePhotos(checked.Has(L"photos") ? checked[L"photos"].AsArray() : json::Array());
  } else {
    // Only the signed-in user's cache can take the photos; the page still shows them.
    QB_LOG(2) << L"No user is signed in; the bundle's photos are not cached yet.";
  }
  BringToFront();
  // The page gets the checked bundle: resolved URLs in place and removed photos gone.
  RunScript(PageCall(kAddToBundle, json::ToString(bundle)));
}

void PixparcelWindow::AddGroup(const std::wstring& text) {
  if (!page_loaded_) {
    // A group is queued as it came, with no JSON check, unlike a bundle.
    QueueGroup(text);
    return;
  }
  BringToFront();
  RunScript(PageCall(kCreateGroup, text));
}

void PixparcelWindow::HandleError(const std::wstring& photo_id, const std::wstring& path_or_url,
                                  const std::wstring& type) {
  // Dropped rather than queued, so errors raised before load never reach the page.
  if (!page_loaded_)
    return;
  json::Object error;
  if (!photo_id.empty())
    error[L"photo_guid"] = photo_id;
  error[L"file_name"] = FileName(path_or_url);
  error[L"type"] = type;
  RunScript(PageCall(kHandleError, json::ToString(error)));
}

void PixparcelWindow::Init() {
  RunScript(L"beacon.init(true)");
}

void PixparcelWindow::ShowHistory() {
  RunScript(L"beacon.showHistory()");
}

void PixparcelWindow::ShowGeneralSettings() {
  RunScript(L"beacon.showSettings('general','')");
}

void PixparcelWindow::ShowPluginSettings() {
  RunScript(L"beacon.showSettings('plugins','')");
}

void PixparcelWindow::ShowTips() {
  RunScript(L"beacon.showTips()");
}

void PixparcelWindow::QueueBundle(const std::wstring& text) {
  QueueWithinBounds(BundleQueue(), text);
}

void PixparcelWindow::QueueGroup(const std::wstring& text) {
  QueueWithinBounds(GroupQueue(), text);
}

void PixparcelWindow::ClearQueuedBundles() {
  BundleQueue().clear();
}

void PixparcelWindow::ClearQueuedGroups() {
  GroupQueue().clear();
}

const std::vector<std::wstring>& PixparcelWindow::queued_bundles() {
  // Returns the live queue, so the reference sees later pushes and clears.
  return BundleQueue();
}

const std::vector<std::wstring>& PixparcelWindow::queued_groups() {
  return GroupQueue();
}

void PixparcelWindow::MonitorInternet() {
  ConnectionWatch* monitor = send_context_.Monitor();
  if (monitor == nullptr)
    return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // While an observer is registered, another call adds none, so each watch produces at most one
    // reconnect.
    if (observer_id_ != 0)
      return;
    // A weak pointer, so a reconnect after the window is gone neither keeps the window alive nor
    // calls it.
    std::weak_ptr<BasicCefWindow> self = weak_from_this();
    observer_id_ = monitor->AddObserver([self] {
      if (auto window = std::static_pointer_cast<PixparcelWindow>(self.lock()))
        window->HandleReconnected();
    });
  }
  // Outside the lock: the monitor tells the controller at once that the program is offline.
  monitor->Start();
}

void PixparcelWindow::HandleReconnected() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The check and the removal happen under one lock, so a reconnect racing a close or a second
    // reconnect removes the observer only once.
    if (observer_id_ == 0)
      return;
    if (ConnectionWatch* monitor = send_context_.Monitor())
      monitor->RemoveObserver(observer_id_);
    observer_id_ = 0;
  }
  RunScript(L"handleReconnected()");
}

bool PixparcelWindow::OnDragEnter() {
  try {
    const std::vector<std::wstring> files = DataObject(drop_target_.data_object()).files();
    for (const std::wstring& name : files) {
      // One supported name is enough to accept the whole drag; AddToBundle later removes and
      // reports the unsupported files.
      if (Config::IsSupportedExtension(FileExtension(name))) {
        QB_LOG(3) << L"Found a supported extension.";
        return true;
      }
    }
    QB_LOG(3) << L"No supported file names found.";
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Exception raised while inspecting the drop data: " << error;
  } catch (...) {
    QB_LOG(1) << L"Exception raised while inspecting the drop data!";
  }
  return false;
}

bool PixparcelWindow::OnDragDrop() {
  bool added = false;
  try {
    const std::vector<std::wstring> files = DataObject(drop_target_.data_object()).files();
    json::Array photos;
    // Every file becomes a photo with a fresh id, supported or not.
    for (const std::wstring& name : files) {
      QB_LOG(3) << L"Adding \"" << name << L"\" to the bundle.";
      json::Object photo;
      photo[L"photo_guid"] = NewUuid();
      photo[L"url"] = DroppedFileUrl(name);
      photos.Insert(photo);
    }
    if (photos.Empty()) {
      QB_LOG(3) << L"No photos found.";
      return false;
    }
    QB_LOG(3) << photos.Size() << L" photos added.";
    json::Object bundle;
    bundle[L"bundle_guid"] = NewUuid();
    bundle[L"plugin"] = L"DragDrop";
    bundle[L"photos"] = photos;
    AddToBundle(json::ToString(bundle));
    // Set only after AddToBundle returns; if it throws, this stays false and the drop reports no
    // effect.
    added = true;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Exception raised while processing the drop data: " << error;
  } catch (...) {
    QB_LOG(1) << L"Exception raised while processing the drop data!";
  }
  return added;
}

BrowserRetVal PixparcelWindow::HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                             int http_status) {
  // The engine may first load an empty page; the send page is what the queues wait for.
  if (!this->browser() || !frame || !frame->IsMain() || !IsClientPageUrl(frame->GetURL()))
    return BasicCefWindow::HandleLoadEnd(browser, frame, http_status);
  // Set before the replay, so the RunScript, AddToBundle and AddGroup calls below go straight to
  // the page instead of back into the queues.
  page_loaded_ = true;
  // Taken out whole before running, so the list being walked cannot grow.
  std::vector<std::wstring> scripts = std::exchange(pending_scripts_, {});
  for (const std::wstring& script : scripts)
    RunScript(script);
  MergeQueuedBundles();
  ReplayQueuedGroups();
  // A window of the window layer takes drags from other programs; the page engine's own
  // windows hand their drops over through HandleFileDrop.
  if (auto window = static_cast<HWND>(browser->GetWindowHandle())) {
    try {
      // A window still registered from an earlier load raises DRAGDROP_E_ALREADYREGISTERED; that
      // registration is revoked and this one made again. Any other error propagates.
      drop_target_.Register(window);
    } catch (const WindowsError& error) {
      if (error.code() != DRAGDROP_E_ALREADYREGISTERED)
        throw;
      RevokeDragDrop(window);
      drop_target_.Register(window);
    }
  }
  return BasicCefWindow::HandleLoadEnd(browser, frame, http_status);
}

void PixparcelWindow::MergeQueuedBundles() {
  std::vector<std::wstring> texts = std::exchange(BundleQueue(), {});
  std::optional<json::Object> merged;
  for (const std::wstring& text : texts) {
    json::Object bundle;
    try {
      bundle = json::Parse(text);
    } catch (const json::Exception& error) {
      // One bad text must not cost the others their photos, nor the page its load.
      QB_LOG(1) << L"A queued bundle was dropped: " << error;
      continue;
    }
    // The first parsable bundle keeps its own fields, such as its id and plugin; later ones
    // contribute only their photos.
    if (!merged) {
      merged = std::move(bundle);
      continue;
    }
    const json::Object& more = bundle;
    const auto is_list = [](const json::Object& b) {
      return b.Has(L"photos") && b[L"photos"].kind() == json::Kind::Array;
    };
    if (!is_list(more))
      continue;
    const json::Array photos = more[L"photos"].AsArray();
    // A first bundle without a photo list gets one started. Bundles of 2 and 3 photos become one
    // of 5, in queue order.
    json::Array all = is_list(*merged) ? (*merged)[L"photos"].AsArray() : json::Array();
    for (std::size_t i = 0; i < photos.Size(); ++i)
      all.Insert(photos[i].AsValue());
    (*merged)[L"photos"] = all;
  }
  if (!merged)
    return;
  try {
    // A failure in the checks is logged, not thrown, so the groups are still replayed and the drop
    // target is still registered.
    AddToBundle(json::ToString(*merged));
  } catch (const std::exception& error) {
    QB_LOG(1) << L"The queued bundles could not be added: " << error;
  }
}

void PixparcelWindow::ReplayQueuedGroups() {
  std::vector<std::wstring> texts = std::exchange(GroupQueue(), {});
  for (const std::wstring& text : texts)
    AddGroup(text);
}

void PixparcelWindow::BringToFront() {
  if (std::shared_ptr<BrowserHost> host = browser()) {
    // Without a native window handle, the host is asked to activate its own window.
    if (HWND window = static_cast<HWND>(host->GetWindowHandle()))
      SetForegroundWindow(window);
    else
      host->ActivateWindow();
  }
}

BrowserRetVal PixparcelWindow::HandleBeforeWindowClose(const BrowserPtr& browser) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (observer_id_ != 0) {
      if (ConnectionWatch* monitor = send_context_.Monitor())
        monitor->RemoveObserver(observer_id_);
      observer_id_ = 0;
    }
  }
  if (page_loaded_ && drop_target_.window() != nullptr)
    drop_target_.Revoke();
  // Cleared so that later scripts and texts wait or are dropped instead of reaching a closing
  // page.
  page_loaded_ = false;
  return BasicCefWindow::HandleBeforeWindowClose(browser);
}

BrowserRetVal PixparcelWindow::HandleFileDrop(const BrowserPtr&,
                                              const std::vector<std::wstring>& files) {
  if (!page_loaded_)
    return RV_CONTINUE;
  // The files are wrapped in a data object so they take the same enter-then-drop path as an
  // outside drag.
  IDataObject* data = CreateFileDataObject(files);
  DWORD effect = DROPEFFECT_COPY;
  drop_target_.DragEnter(data, 0, POINTL{}, &effect);
  // The drop happens only if the enter test left an effect; otherwise the drag is ended with
  // DragLeave.
  if (effect != DROPEFFECT_NONE) {
    effect = DROPEFFECT_COPY;
    drop_target_.Drop(data, 0, POINTL{}, &effect);
  } else {
    drop_target_.DragLeave();
  }
  data->Release();
  return RV_HANDLED;
}

}  // namespace Quillbeacon
