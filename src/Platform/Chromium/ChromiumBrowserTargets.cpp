// The targets and their windows: pages attached and created, their bounds, titles and
// navigation, popups, the browser's events for them, and their close.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "LibCommon/Base64.h"
#include "LibCommon/DebugLog.h"
#include "Platform/Chromium/ChromiumBrowserImpl.h"
#include "Platform/Windowing/Icons.h"

namespace Quillbeacon::Platform {

using namespace chromium;

// Returns the URL the host last recorded for its main frame, or an empty string once the host is
// gone, since the frame holds its host only weakly.
std::wstring ChromiumBrowserRuntime::Impl::Frame::GetURL() const {
  std::shared_ptr<Host> host = host_.lock();
  return host ? host->url_ : std::wstring();
}

// Hands the URL to the host's Navigate; when the host has already been destroyed, the call does
// nothing.
void ChromiumBrowserRuntime::Impl::Frame::LoadURL(const std::wstring& url) {
  if (std::shared_ptr<Host> host = host_.lock())
    host->Navigate(url);
}

void ChromiumBrowserRuntime::Impl::Frame::LoadRequest(const BrowserRequest& request) {
  std::shared_ptr<Host> host = host_.lock();
  if (!host)
    return;
  // Each header name and value is converted to UTF-8 as a JSON member, so a name that appears
  // twice keeps the later value.
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers)
    headers[Utf8(name)] = Utf8(value);
  // The headers go only into the navigation record that Navigate keeps; the Page.navigate command
  // carries just the URL.
  host->Navigate(request.url, std::move(headers));
}

// Records the navigation as the program's own, sends Page.navigate, and on failure lets the client
// replace the page with its own HTML. Nothing happens once the runtime is gone or the host is
// closed.
void ChromiumBrowserRuntime::Impl::Host::Navigate(const std::wstring& url, Json headers) {
  std::shared_ptr<Impl> impl = impl_.lock();
  if (!impl || closed_)
    return;
  {
    std::lock_guard<std::mutex> hold(impl->lock_);
    // Stored under lock_ and keyed by target before the command goes out, replacing any earlier
    // entry for this page. The URL is kept without its fragment, and the third field stays empty
    // here, whereas the popup path stores kClientOrigin in it.
    impl->program_navigations_[target_] = {WithoutFragment(Utf8(url)), std::move(headers), ""};
  }
  // Cleared so that only an error recorded after this point, for this same URL, can suppress the
  // report made in the answer below.
  reported_error_.clear();
  std::weak_ptr<Host> self = weak_from_this();
  // The answer holds the host weakly, so a pending reply does not keep a closed host alive.
  impl->Send("Page.navigate", {{"url", Utf8(url)}}, session_, [self, url](const Json& answer) {
    std::shared_ptr<Host> host = self.lock();
    const Json* result = Member(answer, "result");
    // A failed command reports its error at the top level, while a failed load reports errorText
    // inside result. Either one counts as an error.
    const std::string error =
        result != nullptr ? StringMember(*result, "errorText") : StringMember(answer, "error");
    // When this is reached, std::exchange empties reported_error_ whatever it held. If it held
    // this URL, the failure was already reported and the answer is dropped.
    if (!host || error.empty() || std::exchange(host->reported_error_, std::wstring()) == url)
      return;
    std::wstring page;
    // NetErrorCode turns the browser's error text into a code. The client may fill page with HTML
    // to show in place of the failed document.
    if (host->client_->HandleLoadError(host, host->GetMainFrame(), NetErrorCode(error), url,
                                       page) == RV_HANDLED) {
      if (std::shared_ptr<Impl> runtime = host->impl_.lock()) {
        // With no frameId in the answer, the target id is used, because the main frame's id is the
        // target's id, as the context check in OnEvent also assumes.
        const std::string frame = result != nullptr ? StringMember(*result, "frameId") : "";
        // The browser does not tell the new title of a page set this way: ask the page.
        std::weak_ptr<Host> weak = host;
        runtime->Send("Page.setDocumentContent",
                      {{"frameId", frame.empty() ? host->target_ : frame}, {"html", Utf8(page)}},
                      host->session_, [weak](const Json&) {
                        if (std::shared_ptr<Host> shown = weak.lock())
                          shown->RefreshTitle();
                      });
      }
    }
  });
}

// Evaluates document.title in the page and applies it through SetTitle; the evaluation is skipped
// once the runtime is gone or the host is closed.
void ChromiumBrowserRuntime::Impl::Host::RefreshTitle() {
  std::shared_ptr<Impl> impl = impl_.lock();
  if (!impl || closed_)
    return;
  std::weak_ptr<Host> weak = weak_from_this();
  impl->Send("Runtime.evaluate", {{"expression", "document.title"}}, session_,
             [weak](const Json& answer) {
               std::shared_ptr<Host> host = weak.lock();
               const Json* result = Member(answer, "result");
               const Json* value = result != nullptr ? Member(*result, "result") : nullptr;
               // Runtime.evaluate answers with a remote object under result.result. Only a string
               // value is taken, so a thrown exception or an odd type leaves the title unchanged.
               if (host && value != nullptr && StringMember(*value, "type") == "string") {
                 host->SetTitle(Wide(StringMember(*value, "value")));
               }
             });
}
namespace {

// An icon file of the images (32 bits a pixel, with their alpha), as a data URL.
std::string IconDataUrl(const std::vector<IconImage>& images) {
  // Builds an ICO file: a 6-byte header, one 16-byte directory entry per image, then each image as
  // a 40-byte bitmap header followed by its pixels and its mask.
  std::string file;
  // Both writers emit little-endian values, low byte first, as the icon format stores them.
  auto put16 = [&](std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
  };
  std::vector<std::string> bitmaps;
  for (const IconImage& image : images) {
    std::string bitmap;
    put32(bitmap, 40);  // the bitmap's header: its size, then width and twice the height
    put32(bitmap, static_cast<std::uint32_t>(image.width));
    put32(bitmap, static_cast<std::uint32_t>(image.height * 2));
    put16(bitmap, 1);   // planes
    put16(bitmap, 32);  // bits a pixel
    for (int i = 0; i < 6; ++i)
      put32(bitmap, 0);  // no compression, sizes and colours left to the reader
    // The pixels from the bottom row up, then the mask (all shown: the alpha decides).
    for (int row = image.height - 1; row >= 0; --row) {
      for (int column = 0; column < image.width; ++column)
        put32(bitmap, image.pixels[static_cast<std::size_t>(row * image.width + column)]);
    }
    // Each mask row is one bit a pixel, padded to 4 bytes. A width of 16 gives (16+31)/32*4 = 4
    // bytes, and a width of 48 gives 8 bytes. All-zero bytes leave every pixel visible.
    const std::size_t mask_row = static_cast<std::size_t>((image.width + 31) / 32 * 4);
    bitmap.append(mask_row * static_cast<std::size_t>(image.height), '\0');
    bitmaps.push_back(std::move(bitmap));
  }
  // Reserved zero, then the type, then the image count.
  put16(file, 0);
  put16(file, 1);  // an icon
  put16(file, static_cast<unsigned>(images.size()));
  // The first bitmap starts after the header and the directory. With two images that is 6+32 = 38.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // A directory byte holds at most 255, so a side of 256 or more is written as 0.
    file += static_cast<char>(images[i].width >= 256 ? 0 : images[i].width);
    file += static_cast<char>(images[i].height >= 256 ? 0 : images[i].height);
    file += std::string(2, '\0');  // no palette
    // One plane, 32 bits a pixel, then the bitmap's size and its offset. With bitmaps of 1000 and
    // 2000 bytes, the offsets are 38 and 1038.
    put16(file, 1);
    put16(file, 32);
    put32(file, static_cast<std::uint32_t>(bitmaps[i].size()));
    put32(file, offset);
    offset += static_cast<std::uint32_t>(bitmaps[i].size());
  }
  for (const std::string& bitmap : bitmaps)
    file += bitmap;
  return "data:image/x-icon;base64," + EncodeBase64(file);
}

// Puts the icon into a document as its one site icon, once the document has a head.
std::string IconScript(const std::string& url) {
  // The URL is embedded as a JSON-encoded string literal, so any quotes or backslashes in it are
  // escaped. The script removes every existing icon link before adding its own, and it waits for
  // DOMContentLoaded while the document is still loading.
  return "(function () {\n"
         "  var put = function () {\n"
         "    var head = document.head || document.documentElement;\n"
         "    if (!head) return;\n"
         "    var old = document.querySelectorAll('link[rel~=\"icon\"]');\n"
         "    for (var i = 0; i < old.length; ++i) old[i].remove();\n"
         "    var link = document.createElement('link');\n"
         "    link.rel = 'icon';\n"
         "    link.href = " +
         Json(url).dump() +
         ";\n"
         "    head.appendChild(link);\n"
         "  };\n"
         "  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', "
         "put);\n"
         "  else put();\n"
         "})();\n";
}

}  // namespace

// Turns the icon handle into images and installs them as the page's site icon. The script is
// registered for every later document and is also run in the current one. It does nothing when the
// icon yields no images.
void ChromiumBrowserRuntime::Impl::Host::SetWindowIcon(void* icon) {
  std::shared_ptr<Impl> impl = impl_.lock();
  std::vector<IconImage> images = GetIconImages(static_cast<HICON>(icon));
  if (!impl || closed_ || images.empty())
    return;
  // In a world of the runtime's own: the page neither sees the script nor stops it.
  static const char* kIconWorld = "qb-icon";
  const std::string script = IconScript(IconDataUrl(images));
  // Fire-and-forget: no answer is awaited, and each new document in this session runs the script
  // in the named world.
  impl->Send("Page.addScriptToEvaluateOnNewDocument",
             {{"source", script}, {"worldName", kIconWorld}}, session_);
  // The document the window shows now.
  std::weak_ptr<Host> weak = weak_from_this();
  // Creating the world on the main frame, whose id is the target id, returns an execution context,
  // and the script is then evaluated there.
  impl->Send("Page.createIsolatedWorld", {{"frameId", target_}, {"worldName", kIconWorld}},
             session_, [weak, script](const Json& answer) {
               std::shared_ptr<Host> host = weak.lock();
               // MemberOrNull lets a missing result fall through to a null context, in which case
               // nothing is evaluated.
               const Json* context = Member(MemberOrNull(answer, "result"), "executionContextId");
               if (!host || host->closed_ || context == nullptr)
                 return;
               if (std::shared_ptr<Impl> runtime = host->impl_.lock()) {
                 runtime->Send("Runtime.evaluate",
                               {{"expression", script}, {"contextId", *context}}, host->session_);
               }
             });
}

// Creates the desktop connection on first use and keeps it. Returns null in headless mode, or
// whenever that connection reports itself unconnected.
XDesktop* ChromiumBrowserRuntime::Impl::Desktop() {
  if (options_.headless)
    return nullptr;
  if (!desktop_)
    desktop_ = std::make_unique<XDesktop>();
  return desktop_->Connected() ? desktop_.get() : nullptr;
}

// Returns false and leaves x and y untouched when there is no desktop or it gives no pointer
// position.
bool ChromiumBrowserRuntime::Impl::Host::GetCursorPosition(int& x, int& y) {
  std::shared_ptr<Impl> impl = impl_.lock();
  XDesktop* desktop = impl ? impl->Desktop() : nullptr;
  const std::optional<std::pair<int, int>> pointer =
      desktop != nullptr ? desktop->Pointer() : std::nullopt;
  if (!pointer)
    return false;
  std::tie(x, y) = *pointer;
  return true;
}

// Keeps the current width and height from bounds_ and moves only the corner. On a 1920-wide
// screen, an 800-wide window asked for x=1500 gets min(1500,1120) = 1120. A 2000-wide window gets
// max(0, -80) = 0. Without a screen size, x and y pass through unchanged.
void ChromiumBrowserRuntime::Impl::Host::MoveWindow(int x, int y) {
  std::shared_ptr<Impl> impl = impl_.lock();
  XDesktop* desktop = impl ? impl->Desktop() : nullptr;
  if (const std::optional<std::pair<int, int>> screen =
          desktop != nullptr ? desktop->ScreenSize() : std::nullopt) {
    // Wholly on the screen where it fits; its top-left corner on it where it does not.
    x = std::max(0, std::min(x, screen->first - bounds_[2]));
    y = std::max(0, std::min(y, screen->second - bounds_[3]));
  }
  SetWindowBounds(x, y, bounds_[2], bounds_[3]);
}

// A blocking call; it yields 0 when the answer has no integer windowId or when the call throws
// ChromiumBrowserError.
int ChromiumBrowserRuntime::Impl::WindowId(const std::string& target) {
  try {
    const Json window = Call("Browser.getWindowForTarget", {{"targetId", target}});
    const Json* id = Member(window, "windowId");
    return id != nullptr && id->is_number_integer() ? id->get<int>() : 0;
  } catch (const ChromiumBrowserError&) {
    return 0;  // a window the browser does not name cannot be moved
  }
}

// Sorts each newly attached target. Non-page targets are released to run. A page opened by the
// keeper is handed to a waiting CreateBrowser or closed. A page with another opener becomes a
// popup host. Any other page is parked in attached_ for CreateBrowser.
void ChromiumBrowserRuntime::Impl::OnAttached(const Json& params) {
  const Json* info = Member(params, "targetInfo");
  const std::string session = StringMember(params, "sessionId");
  if (info == nullptr || session.empty())
    return;
  // Whatever else the browser attaches (a worker, a frame of another site) waits for a word
  // before it runs: it runs as it is. Natives stay with the pages, by their frames.
  if (StringMember(*info, "type") != "page") {
    Send("Runtime.runIfWaitingForDebugger", Json::object(), session);
    return;
  }
  const std::string target = StringMember(*info, "targetId");
  if (target.empty())
    return;
  const std::string opener = StringMember(*info, "openerId");
  bool late = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A page opened by the keeper counts as late when no CreateBrowser is waiting, or when one has
    // already received its window. Only the first window after the wait begins is handed over.
    if (!opener.empty() && opener == keeper_) {
      late = !awaiting_window_ || opened_;
      if (!late) {
        opened_ = params;
        // Wakes CreateBrowser, which is waiting on changed_ for opened_ to be set.
        changed_.notify_all();
        return;
      }
    }
  }
  if (late) {
    // For a CreateBrowser that gave up on it: left open it would stand blank on the screen, or
    // be handed to the next request in place of that request's own.
    Send("Target.closeTarget", {{"targetId", target}});
    return;
  }
  // Popup setup, which reads and changes hosts_ and popups_, runs in the posted task on the params
  // copied into it, not inside this callback.
  if (!opener.empty()) {
    std::weak_ptr<Impl> self = weak_from_this();
    Post([self, params] {
      std::shared_ptr<Impl> impl = self.lock();
      if (!impl)
        return;
      const Json& target_info = MemberOrNull(params, "targetInfo");
      const std::string opener = StringMember(target_info, "openerId");
      const std::string session = StringMember(params, "sessionId");
      const std::string target_id = StringMember(target_info, "targetId");
      auto parent = impl->hosts_.find(opener);
      // A popup whose opener is unknown or already closed is closed at once.
      if (parent == impl->hosts_.end() || parent->second->closed_) {
        impl->Send("Target.closeTarget", {{"targetId", target_id}});
        return;
      }
      PopupFeatures features;
      std::wstring url = Wide(StringMember(target_info, "url"));
      // Only the first pending popup record for this opener is used and erased. Its URL, when set,
      // replaces the target's URL and is recorded as a program navigation carrying kClientOrigin.
      for (auto it = impl->popups_.begin(); it != impl->popups_.end(); ++it) {
        if (it->opener == opener) {
          features = ParsePopupFeatures(it->features);
          if (!it->url.empty()) {
            url = it->url;
            // The page of ours that opened the window started its first navigation.
            std::lock_guard<std::mutex> hold(impl->lock_);
            impl->program_navigations_[target_id] = {WithoutFragment(Utf8(url)), Json::object(),
                                                     kClientOrigin};
          }
          impl->popups_.erase(it);
          break;
        }
      }
      BrowserWindowInfo window_info;
      ApplyPopupBounds(features, window_info);
      // What the browser would make: an ordinary frame.
      window_info.style = 0x00CF0000;  // caption, system menu, sizing frame, both boxes
      std::shared_ptr<BrowserClient> client = parent->second->client_;
      // The client may refuse the popup by returning RV_HANDLED, in which case the target is
      // closed. Otherwise the client variable handed to the handler is the one given to the new
      // host.
      if (client && client->HandleBeforeCreated(parent->second, window_info, true, features, client,
                                                url) == RV_HANDLED) {
        impl->Send("Target.closeTarget", {{"targetId", target_id}});
        return;
      }
      auto host =
          std::make_shared<Host>(impl, impl->next_host_id_++, true, client, target_id, session);
      host->edit_menu_ = window_info.edit_menu;
      impl->hosts_[target_id] = host;
      {
        std::lock_guard<std::mutex> hold(impl->lock_);
        // window_frames_ is guarded by lock_ like the other frame sets, and OnEvent removes the
        // target from it when the target is destroyed.
        impl->window_frames_.insert(target_id);
      }
      host->Bind();
      impl->PreparePage(*host, false);
      // Bounds are applied only when both width and height are given, with a missing x or y
      // defaulting to 100. Otherwise the browser's own placement stands.
      if (window_info.width != CW_USEDEFAULT && window_info.height != CW_USEDEFAULT) {
        host->window_id_ = impl->WindowId(target_id);
        host->SetWindowBounds(window_info.x == CW_USEDEFAULT ? 100 : window_info.x,
                              window_info.y == CW_USEDEFAULT ? 100 : window_info.y,
                              window_info.width, window_info.height);
      }
      if (host->client_)
        host->client_->HandleAfterCreated(host);
    });
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // At most 64 unclaimed pages are kept. Past that a page is not recorded, though waiters are
  // still woken.
  if (attached_.size() < 64)
    attached_[target] = params;
  changed_.notify_all();
}

void ChromiumBrowserRuntime::Impl::OnEvent(const std::string& method, const Json& params,
                                           const std::string& session) {
  // Both events drop the host, but only targetDestroyed also forgets the target's frame,
  // navigation and subframe records.
  if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
    const std::string target = StringMember(params, "targetId");
    if (method == "Target.targetDestroyed") {
      std::lock_guard<std::mutex> hold(lock_);
      client_frames_.erase(target);
      // Removes every client subframe whose owning target is the destroyed one.
      std::erase_if(client_subframes_, [&](const auto& frame) { return frame.second == target; });
      program_navigations_.erase(target);
      window_frames_.erase(target);
      navigations_.erase(target);
      ForgetFrames(target, true);
    }
    auto host = hosts_.find(target);
    if (host == hosts_.end())
      return;
    // The host is removed from hosts_ first, and the local shared pointer keeps it alive while
    // Closed runs.
    std::shared_ptr<Host> closed = host->second;
    hosts_.erase(host);
    closed->Closed();
    return;
  }
  if (method == "Fetch.authRequired") {
    OnAuthRequired(params);
    return;
  }
  if (method == "Browser.downloadWillBegin") {
    QB_LOG(2) << L"A page's download was refused: " << Wide(StringMember(params, "url"));
    return;
  }
  if (method == "Target.targetInfoChanged") {
    const Json* info = Member(params, "targetInfo");
    if (info == nullptr)
      return;
    auto host = hosts_.find(StringMember(*info, "targetId"));
    if (host == hosts_.end() || host->second->closed_)
      return;
    host->second->SetTitle(Wide(StringMember(*info, "title")));
    return;
  }
  // The rest comes from a page's own session.
  std::shared_ptr<Host> host;
  // Later events are matched to a host by session id, by a scan of every host. If several share a
  // session, the last one found is used.
  for (auto& [target, candidate] : hosts_) {
    if (candidate->session_ == session)
      host = candidate;
  }
  if (!host || host->closed_ || !host->client_)
    return;
  if (method == "Runtime.executionContextCreated") {
    // The main frame's page context: ours when its origin is. A newer one replaces it.
    const Json& context = MemberOrNull(params, "context");
    const Json& data = MemberOrNull(context, "auxData");
    const Json* is_default = Member(data, "isDefault");
    // Only the default context of the main frame counts, and client_context_ keeps its uniqueId
    // only when its origin is kClientOrigin. Otherwise it is emptied.
    if (is_default != nullptr && is_default->is_boolean() && is_default->get<bool>() &&
        StringMember(data, "frameId") == host->target_) {
      host->client_context_ =
          StringMember(context, "origin") == kClientOrigin ? StringMember(context, "uniqueId") : "";
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    // Only the destruction of the recorded context clears it.
    if (StringMember(params, "executionContextUniqueId") == host->client_context_)
      host->client_context_.clear();
  } else if (method == "Runtime.executionContextsCleared") {
    host->client_context_.clear();
  } else if (method == "Page.frameNavigated") {
    const Json* frame = Member(params, "frame");
    // Navigations of subframes, which carry a parentId, are ignored.
    if (frame == nullptr || Member(*frame, "parentId") != nullptr)
      return;
    host->url_ = Wide(StringMember(*frame, "url"));
    // bound_ is rebuilt on each main-frame navigation. injected_ only grows here, so each name's
    // stub is registered at most once per host.
    host->bound_.clear();
    host->Bind();
    // Natives bound for the first time reach the page from its next document on.
    std::string more;
    for (const auto& [name, handler] : host->bound_) {
      if (std::find(host->injected_.begin(), host->injected_.end(), name) ==
          host->injected_.end()) {
        more += NativeStub(name);
        host->injected_.push_back(name);
      }
    }
    if (!more.empty())
      Send("Page.addScriptToEvaluateOnNewDocument", {{"source", more}}, session);
    // The client hears of the address change before the load start.
    host->client_->HandleAddressChange(host, host->GetMainFrame(), host->url_);
    host->client_->HandleLoadStart(host, host->GetMainFrame());
  } else if (method == "Page.loadEventFired") {
    host->client_->HandleLoadEnd(host, host->GetMainFrame(), host->status_);
    // The title is read again once the load ends, so a title set by the page's scripts reaches the
    // window.
    host->RefreshTitle();
  } else if (method == "Runtime.bindingCalled") {
    const std::string name = StringMember(params, "name");
    // The edit and menu bindings are acted on only while the host shows a client page. The title
    // and drop bindings are acted on for any page.
    if (name == "__qbTitle") {
      host->SetTitle(Wide(StringMember(params, "payload")));
    } else if (name == "__qbDrop") {
      TakeDroppedFiles(host);
    } else if (name == kEditBinding && IsClientPageUrl(host->url_)) {
      host->RunEditCommand(StringMember(params, "payload"));
    } else if (name == kMenuBinding && IsClientPageUrl(host->url_)) {
      // Only the program's own pages hear of their right clicks.
      const Json menu = Json::parse(StringMember(params, "payload"), nullptr, false);
      host->client_->HandleBeforeMenu(host, {IntMember(menu, "type"), IntMember(menu, "x"),
                                             IntMember(menu, "y"), IntMember(menu, "edit")});
    }
  } else if (method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown") {
    host->ConsoleMessage(method, params);
  }
}

// Waits for the runtime to start, then obtains a new page window. With a keeper session it opens
// one through window.open; without one it asks for a new target. It then builds the host, prepares
// the page, sizes the hidden window, tells the client and starts the navigation.
std::shared_ptr<BrowserHost> ChromiumBrowserRuntime::Impl::CreateBrowser(
    const BrowserWindowInfo& window_info, std::shared_ptr<BrowserClient> client,
    const std::wstring& url) {
  AwaitStart();
  // CW_USEDEFAULT picks 100, 100, 640 by 480. A request of (CW_USEDEFAULT, 50, 800, CW_USEDEFAULT)
  // gives x=100, y=50, width 800, height 480.
  const int x = window_info.x == CW_USEDEFAULT ? 100 : window_info.x;
  const int y = window_info.y == CW_USEDEFAULT ? 100 : window_info.y;
  const int width = window_info.width == CW_USEDEFAULT ? 640 : window_info.width;
  const int height = window_info.height == CW_USEDEFAULT ? 480 : window_info.height;
  std::string keeper_session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Copied under the lock and used without it for the rest of the call.
    keeper_session = keeper_session_;
  }
  Json attached;
  if (!keeper_session.empty()) {
    // An app window of its own, opened by the keeper; it waits for the program before it runs.
    const std::string features = "popup,left=" + std::to_string(x) + ",top=" + std::to_string(y) +
                                 ",width=" + std::to_string(width) +
                                 ",height=" + std::to_string(height);
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Set before the window.open script is sent, so OnAttached claims the first keeper-opened
      // page that arrives after this point.
      awaiting_window_ = true;
      opened_.reset();
    }
    // Not waited for: the browser answers only once the new window has started. As if the
    // user had clicked: the browser blocks the popups that no click asked for.
    Send("Runtime.evaluate",
         {{"expression", "void window.open('about:blank', '_blank', '" + features + "')"},
          {"userGesture", true}},
         keeper_session);
    std::unique_lock<std::mutex> hold(lock_);
    // Waits up to answer_timeout_ms, and fails on timeout or when the browser has died.
    // awaiting_window_ is cleared in either case, so a window arriving afterwards is closed as
    // late.
    const bool arrived =
        changed_.wait_for(hold, std::chrono::milliseconds(options_.answer_timeout_ms),
                          [&] { return opened_ || dead_; }) &&
        !dead_;
    awaiting_window_ = false;
    if (!arrived)
      Raise(ChromiumBrowserError(L"The browser did not open a window"));
    attached = std::move(*opened_);
    opened_.reset();
  } else {
    // Without a keeper, a new target is created and the call waits until OnAttached has parked its
    // attachment in attached_ under the same target id.
    Json created = Call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
    const std::string target = StringMember(created, "targetId");
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, std::chrono::milliseconds(options_.answer_timeout_ms),
                           [&] { return attached_.count(target) != 0 || dead_; }) ||
        dead_) {
      Raise(ChromiumBrowserError(L"The browser did not open a page"));
    }
    attached = std::move(attached_[target]);
    attached_.erase(target);
  }
  const std::string target = StringMember(MemberOrNull(attached, "targetInfo"), "targetId");
  const std::string session = StringMember(attached, "sessionId");
  auto host = std::make_shared<Host>(weak_from_this(), next_host_id_++, false, std::move(client),
                                     target, session);
  host->edit_menu_ = window_info.edit_menu;
  hosts_[target] = host;
  {
    std::lock_guard<std::mutex> hold(lock_);
    window_frames_.insert(target);
  }
  host->Bind();
  PreparePage(*host, true);
  // initial_pages_ is emptied after the first browser is made, so later calls close nothing.
  for (const std::string& initial : initial_pages_)
    Send("Target.closeTarget", {{"targetId", initial}});
  initial_pages_.clear();
  // Hidden until the program shows it; where the program asked once shown.
  host->window_id_ = WindowId(target);
  host->shown_ = false;
  host->SetWindowBounds(x, y, width, height);
  if (host->client_)
    host->client_->HandleAfterCreated(host);
  // The navigation is sent only after HandleAfterCreated has returned.
  host->Navigate(url);
  return host;
}

}  // namespace Quillbeacon::Platform
