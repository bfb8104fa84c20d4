/*
 * Implements the browser client behind every page window: it creates the browser, answers the
 * engine's callbacks and routes page calls to registered natives through Execute. The window gets
 * its BrowserHost only in HandleAfterCreated, so most methods do nothing before then, and
 * HandleBeforeWindowClose drops it again. HandleBeforeCreated decides, from the opener's URL and
 * the requested features, which window class a popup gets, its style and whether it shows the
 * program's icon; the opener keeps only a weak pointer to it. Scheme, host and port checks against
 * the service URL gate both the user header and the stored HTTP login.
 */
#include "Quillbeacon/UserExperience/BasicCefWindow.h"

#include <algorithm>
#include <cwctype>
#include <tuple>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"
#include "LibPlugin/Config.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Windowing/Clipboard.h"
#include "Platform/Windowing/Menus.h"
#include "Quillbeacon/PageInterface/PageContent.h"
#include "Quillbeacon/UserExperience/PageWindows.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

// Matched case-insensitively against existing request headers before it is added.
constexpr const wchar_t* kUserHeader = L"X-Quillbeacon-User";
// Compared exactly against a request's initiator, which has no trailing slash; page URLs are
// tested with "/" appended.
constexpr const wchar_t* kClientOrigin = L"http://client";
constexpr UINT kContextMenu = 2001;
// The edit menu's items and the engine's commands they run.
const std::map<UINT, const wchar_t*> kEditCommands = {
    {3008, L"cut"}, {3009, L"copy"}, {3010, L"paste"}, {3011, L"delete"}, {3012, L"selectAll"}};

using LoadedMenu = std::unique_ptr<MenuObject, bool (*)(HMENU)>;
// The unique_ptr destroys the loaded menu with DestroyMenu, so every early return frees it; it is
// empty when LoadMenuW fails.
LoadedMenu LoadEditMenu() {
  return LoadedMenu(LoadMenuW(GetResourceInstance(), kContextMenu), DestroyMenu);
}

// The edit menu as the runtime shows it itself, where it cannot show the program's menus; none
// when the menu cannot be loaded (the program's own showing of it says why).
std::vector<BrowserEditCommand> EditMenuCommands() {
  // Only the first submenu is used; a failed load or missing submenu leaves the list empty, so the
  // loop never runs.
  const LoadedMenu menu = LoadEditMenu();
  const HMENU popup = menu ? GetSubMenu(menu.get(), 0) : nullptr;
  std::vector<BrowserEditCommand> commands;
  for (int i = 0; popup != nullptr && i < GetMenuItemCount(popup); ++i) {
    const UINT item = static_cast<UINT>(i);
    if ((GetMenuState(popup, item, MF_BYPOSITION) & MF_SEPARATOR) != 0) {
      // A separator becomes a default-constructed entry, keeping the menu's grouping in the
      // engine's own menu.
      commands.emplace_back();
    } else if (auto found = kEditCommands.find(GetMenuItemID(popup, i));
               found != kEditCommands.end()) {
      // Items whose ID is not in kEditCommands are skipped, so only the five mapped commands can
      // appear.
      commands.push_back({found->second, GetMenuStringW(popup, item, MF_BYPOSITION)});
    }
  }
  return commands;
}

// A path read from a URL, compared as Windows compares paths: one kind of separator, no
// repeats, no case.
std::wstring NormalisedPath(std::wstring path) {
  static const std::wstring file = L"file://";
  if (path.compare(0, file.size(), file) == 0)
    path.erase(0, file.size());
  std::wstring out;
  for (wchar_t c : path) {
    if (c == L'/')
      c = L'\\';
    if (c == L'\\' && !out.empty() && out.back() == L'\\')
      continue;
    out += static_cast<wchar_t>(std::towlower(c));
  }
  return out;
}

// Whether the URL is on the service's site: the same scheme, host and port.
bool OnServiceSite(const std::wstring& url, const std::wstring& service_url) {
  // CrackUrl throws on a string it cannot parse, which covers empty or opaque origins; any such
  // failure counts as off-site.
  Internet::Url target, service;
  try {
    target = Internet::CrackUrl(url);
    service = Internet::CrackUrl(service_url);
  } catch (const std::exception&) {
    return false;  // not a URL the service could be at (an opaque origin, "null", too)
  }
  // Scheme is compared ignoring ASCII case, while host and port must match exactly.
  return AsciiEqualNoCase(target.scheme, service.scheme) && target.host == service.host &&
         target.port == service.port;
}

}  // namespace

// The default reads the setting; a context may override it.
std::pair<std::wstring, std::wstring> PageWindowContext::HttpCredentials() {
  return Config::http_credentials();
}

void TitlebarRegion::Combine(const RECT& rect, bool add) {
  // A cut before any add is dropped, because subtracting from an empty region changes nothing.
  if (parts_.empty() && !add)
    return;
  parts_.emplace_back(rect, add);
}

bool TitlebarRegion::Contains(POINT point) const {
  // The last rectangle containing the point decides: with parts {add A, cut B}, a point in both is
  // outside, a point only in A is inside.
  bool inside = false;
  for (const auto& [rect, add] : parts_) {
    if (point.x >= rect.left && point.x < rect.right && point.y >= rect.top &&
        point.y < rect.bottom) {
      inside = add;
    }
  }
  return inside;
}

BasicCefWindow::BasicCefWindow(PageWindowContext& context)
    : context_(context), created_(std::chrono::steady_clock::now()) {
  // Registered in the constructor, so these names keep these functions even if a subclass
  // registers the same name later.
  RegisterNative(L"setTitlebarRegion",
                 [this](const ScriptArguments& arguments) { SetTitlebarRegion(arguments); });
  RegisterNative(L"showSupport", [this](const ScriptArguments&) { context_.ShowSupport(); });
}

BasicCefWindow::~BasicCefWindow() = default;

void BasicCefWindow::CreateBrowser(void* parent, const std::wstring& url, DWORD style,
                                   DWORD ex_style) {
  BrowserWindowInfo info;
  info.ex_style = ex_style;
  // The clip styles are always added to whatever style the caller passes.
  info.style = style | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  info.parent = parent;
  if (context_menu_enabled_)
    info.edit_menu = EditMenuCommands();
  // Set before creation so ShowsInitialBlank can already tell the engine's blank page from the
  // requested one during the first load events.
  requested_url_ = url;
  std::shared_ptr<BrowserRuntime> runtime = CurrentBrowserRuntime();
  std::shared_ptr<BrowserHost> made =
      runtime ? runtime->CreateBrowserSync(info, shared_from_this(), url) : nullptr;
  if (!made)
    Raise(Exception(L"Couldn't CreateBrowserSync"));
}

std::shared_ptr<BrowserFrame> BasicCefWindow::GetMainFrame() const {
  return browser_ ? browser_->GetMainFrame() : nullptr;
}

void BasicCefWindow::RunScript(const std::wstring& script) {
  if (std::shared_ptr<BrowserFrame> frame = GetMainFrame())
    frame->ExecuteJavaScript(script, L"BasicCefWindow.cpp", 1);
}

void BasicCefWindow::RegisterNative(const std::wstring& name, NativeFunction function) {
  natives_.emplace(name, std::move(function));
}

void BasicCefWindow::EnableContextMenu() {
  RegisterNative(L"showContextMenu",
                 [this](const ScriptArguments& arguments) { ShowContextMenu(arguments); });
  context_menu_enabled_ = true;
  // Before the browser exists, CreateBrowser applies the menu at creation instead.
  if (browser_)
    browser_->EnableEditMenu(EditMenuCommands());
}

void BasicCefWindow::Activate() {
  // Forgetting the popup also ends the opener's link to a modal child; re-enabling below undoes
  // HandleBeforeCreated's disabling of this window.
  open_popup_.reset();
  if (!browser_)
    return;
  browser_->EnableWindow(true);
  browser_->ActivateWindow();
}

bool BasicCefWindow::OnLButtonDown(POINT point) {
  // Only popup-styled web views (see HandleAfterCreated) with a region take the press; otherwise
  // the page receives it.
  if (!web_view_subclassed_ || !titlebar_ || !titlebar_->Contains(point) || !browser_)
    return false;
  browser_->BeginWindowMove();
  return true;
}

void BasicCefWindow::SetTitlebarRegion(const ScriptArguments& arguments) {
  if (arguments.size() != 1)
    Raise(Exception(L"incorrect number of arguments"));
  const ScriptValue& list = arguments[0];
  if (!list.IsObject() && !list.IsArray())
    Raise(Exception(L"incorrect argument type"));
  // Each call replaces the whole region; cuts that come before the first add are ignored.
  titlebar_.reset();
  // The list's members by index, as script reads list[i]; a plain object has none of those.
  const std::size_t count = list.IsArray() ? list.GetArray().size() : list.GetObject().size();
  for (std::size_t i = 0; i < count; ++i) {
    ScriptValue element;
    if (list.IsArray()) {
      element = list.GetArray()[i];
    } else {
      for (const auto& [key, value] : list.GetObject()) {
        if (key == std::to_wstring(i))
          element = value;
      }
    }
    if (!element.IsObject())
      Raise(Exception(L"incorrect argument type"));
    auto member = [&](const wchar_t* name) {
      for (const auto& [key, value] : element.GetObject()) {
        if (key == name)
          return value;
      }
      return ScriptValue();
    };
    const RECT rect{member(L"left").GetIntValue(), member(L"top").GetIntValue(),
                    member(L"right").GetIntValue(), member(L"bottom").GetIntValue()};
    // Any type other than exactly "add" counts as a cut.
    const bool add = member(L"type").GetStringValue() == L"add";
    if (titlebar_) {
      titlebar_->Combine(rect, add);
    } else if (add) {
      titlebar_ = std::make_unique<TitlebarRegion>();
      titlebar_->Combine(rect, true);
    }
  }
}

void BasicCefWindow::ShowContextMenu(const ScriptArguments& arguments) {
  if (arguments.size() != 4)
    Raise(Exception(L"incorrect number of arguments"));
  // The four arguments follow the order HandleBeforeMenu passes to the page: type flags, x, y,
  // edit flags.
  const int type_flags = arguments[0].GetIntValue();
  const int x = arguments[1].GetIntValue();
  const int y = arguments[2].GetIntValue();
  int flags = arguments[3].GetIntValue();
  const LoadedMenu menu = LoadEditMenu();
  if (!menu) {
    // Read before logging so the log call cannot overwrite the error code.
    const auto error = static_cast<std::int32_t>(GetLastError());
    QB_LOG(1) << L"couldn't load menu: " << GetErrorMessage(error);
    Raise(WindowsError(error, L"LoadMenu"));
  }
  const HMENU popup = GetSubMenu(menu.get(), 0);
  // Unless type_flags has bit 0x20, text on the clipboard sets bit 0x10, which the table below
  // maps to the item that runs "paste".
  if ((type_flags & 0x20) == 0 && OpenClipboard(nullptr)) {
    if (IsClipboardFormatAvailable(CF_TEXT))
      flags |= 0x10;
    CloseClipboard();
  }
  static constexpr std::pair<int, UINT> kItems[] = {
      {0x4, 3008}, {0x8, 3009}, {0x10, 3010}, {0x20, 3011}, {0x40, 3012}};
  for (const auto& [bit, item] : kItems) {
    // Items are only ever enabled here; whatever the resource disables stays disabled for unset
    // bits.
    if ((flags & bit) != 0)
      EnableMenuItem(popup, item, MF_BYCOMMAND | MF_ENABLED);
  }
  HWND owner = browser_ ? static_cast<HWND>(browser_->GetWindowHandle()) : nullptr;
  // TPM_RETURNCMD makes the call return the chosen item's ID, or 0 when dismissed; 0 is not in
  // kEditCommands, so nothing runs.
  const int command = TrackPopupMenuEx(popup, TPM_RETURNCMD, x, y, owner, nullptr);
  if (auto found = kEditCommands.find(static_cast<UINT>(command)); found != kEditCommands.end())
    RunScript(std::wstring(L"document.execCommand('") + found->second + L"');");
}

bool BasicCefWindow::Execute(const std::wstring& name, const ScriptArguments& arguments,
                             ScriptValue&, std::wstring& exception) {
  // Unknown names return false so the caller can report them; retval is never set.
  auto found = natives_.find(name);
  if (found == natives_.end())
    return false;
  try {
    found->second(arguments);
  } catch (const std::exception& error) {
    // An exception from the native becomes the page's exception text, and the call still counts as
    // handled.
    exception = FromUtf8Lenient(error.what());
  }
  return true;
}

BrowserRetVal BasicCefWindow::HandleBeforeCreated(const BrowserPtr& parent,
                                                  BrowserWindowInfo& window_info, bool,
                                                  const PopupFeatures& features,
                                                  std::shared_ptr<BrowserClient>& client,
                                                  std::wstring& url) {
  // No parent means this is no popup, so the engine proceeds unchanged.
  if (!parent)
    return RV_CONTINUE;
  if (NormalisedPath(url) == NormalisedPath(FromPathLenient(context_.ProgramFolder() /
                                                            "resources/inspector/devtools.html"))) {
    // The inspector page gets its own client and skips all popup dressing below.
    client = std::make_shared<DevToolsWindow>(context_);
    return RV_CONTINUE;
  }
  // A window that a page from elsewhere opens (on a click: the browser blocks the others) is the
  // browser's plain window, never dressed as one of the program's: its page's own icon and
  // frame, none of the program's features.
  const FramePtr opener_page = parent->GetMainFrame();
  const std::wstring opener_url = opener_page ? opener_page->GetURL() : std::wstring();
  const bool from_us = opener_url.starts_with(std::wstring(kClientOrigin) + L"/") ||
                       OnServiceSite(opener_url, context_.ServiceUrl());
  bool modal = false, resizable = false, service_oath = false, authenticate = false;
  bool borderless = false, context_menu = false;
  static const std::vector<std::wstring> kNoFeatures;
  // Features are honoured only for openers on the client origin or the service's site; other
  // openers get none of them.
  for (const std::wstring& feature : from_us ? features.additional_features : kNoFeatures) {
    if (feature == L"modal") {
      modal = true;
    } else if (feature == L"resizable") {
      resizable = true;
    } else if (feature == L"service-oath") {
      // Both sign-in variants imply modal, so the opener is disabled below.
      modal = service_oath = true;
    } else if (feature == L"authenticate-service-oath") {
      modal = authenticate = true;
    } else if (feature == L"borderless") {
      borderless = true;
    } else if (feature == L"context-menu") {
      context_menu = true;
    }
  }
  std::shared_ptr<BasicCefWindow> popup;
  if (service_oath) {
    popup = std::make_shared<ImportSiteWindow>(context_);
  } else if (authenticate) {
    popup = std::make_shared<AuthenticateViaServiceWindow>(context_);
  } else {
    popup = std::make_shared<BasicCefWindow>(context_);
  }
  client = popup;
  popup->requested_url_ = url;
  popup->dressed_ = from_us;
  // Resizable wins over borderless: with both requested, only the minimise box is removed.
  if (resizable) {
    window_info.style &= ~WS_MINIMIZEBOX;
  } else if (borderless) {
    window_info.style = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  } else if (from_us) {
    window_info.style &= ~(WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
    window_info.style |= WS_DLGFRAME;
  }
  if (context_menu) {
    popup->EnableContextMenu();
    window_info.edit_menu = EditMenuCommands();
  }
  std::weak_ptr<BasicCefWindow> opener = weak_from_this();
  // A weak pointer, so the popup's callback cannot keep its opener alive; when it fires, the
  // opener comes back enabled and focused.
  popup->SetOnClose([opener] {
    if (std::shared_ptr<BasicCefWindow> window = opener.lock())
      window->Activate();
  });
  // The popup is parented to the opener's window, or to none before the opener has a browser.
  window_info.parent = browser_ ? browser_->GetWindowHandle() : nullptr;
  open_popup_ = popup;
  if (modal && browser_)
    browser_->EnableWindow(false);
  return RV_CONTINUE;
}

BrowserRetVal BasicCefWindow::HandleAfterCreated(const BrowserPtr& browser) {
  browser_ = browser;
  if (dressed_)
    browser_->SetWindowIcon(context_.ProgramIcon());
  if (HWND window = static_cast<HWND>(browser_->GetWindowHandle());
      window != nullptr && (GetWindowStyle(window) & WS_POPUP) != 0) {
    // Only windows with WS_POPUP style get drag handling via OnLButtonDown and the default title
    // bar.
    web_view_subclassed_ = true;
  }
  return RV_CONTINUE;
}

BrowserRetVal BasicCefWindow::HandleTitleChange(const BrowserPtr& browser,
                                                const std::wstring& title) {
  browser->SetWindowTitle(title);
  return RV_CONTINUE;
}

bool BasicCefWindow::ShowsInitialBlank(const FramePtr& frame) const {
  auto blank = [](const std::wstring& url) { return url.empty() || url == L"about:blank"; };
  return frame && blank(frame->GetURL()) && !blank(requested_url_);
}

BrowserRetVal BasicCefWindow::HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame, int) {
  // The engine's empty start page is no page of the window's: shown, it would stand blank.
  if (!browser_ || !frame || !frame->IsMain() || ShowsInitialBlank(frame))
    return RV_CONTINUE;
  if (web_view_subclassed_ && !titlebar_) {
    // Without a page-supplied region, the top 20 pixels across the client width drag the window.
    titlebar_ = std::make_unique<TitlebarRegion>();
    titlebar_->Combine(RECT{0, 0, browser->GetClientWidth(), 20}, true);
  }
  // The window is shown only on its first real main-frame load, so it never appears blank.
  browser->ShowWindow(true);
  // Measured from construction, so it includes browser creation and the page load.
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - created_)
          .count();
  // The program's own pages carry nothing secret; any other page may carry a credential in
  // its query (the service's pages opened signed in do).
  const std::wstring url = frame->GetURL();
  QB_LOG(3) << L"Took " << elapsed << L" msecs to open '"
            << (url.starts_with(L"http://client/") ? url : UrlWithoutQueryForLog(url))
            << L"' window";
  return RV_CONTINUE;
}

BrowserRetVal BasicCefWindow::SupplyErrorPage(const std::wstring& resource, int error_code,
                                              std::wstring& error_text) {
  std::string page;
  // Without the resource the engine shows its own error page.
  if (!context_.LoadContent(resource, page))
    return RV_CONTINUE;
  static const std::string marker = ToUtf8(PageContent::kErrorNumberMarker);
  // Only the first marker is replaced; with error_code -105 it becomes "error_number = -105;".
  if (const std::size_t at = page.find(marker); at != std::string::npos)
    page.replace(at, marker.size(), "error_number = " + std::to_string(error_code) + ";");
  error_text = FromUtf8Lenient(page);
  return RV_HANDLED;
}

BrowserRetVal BasicCefWindow::HandleLoadError(const BrowserPtr&, const FramePtr&, int error_code,
                                              const std::wstring&, std::wstring& error_text) {
  return SupplyErrorPage(PageContent::kErrorPage, error_code, error_text);
}

BrowserRetVal BasicCefWindow::HandleBeforeResourceLoad(const BrowserPtr&, BrowserRequest& request) {
  // The header goes at most once per window, and only to the service's site.
  if (user_header_sent_ || !OnServiceSite(request.url, context_.ServiceUrl()))
    return RV_CONTINUE;
  // The user's header speaks for the user: it goes with what the program, its own pages or
  // the service's pages ask, never with what a page from elsewhere makes the window ask.
  if (!request.initiator.empty() && request.initiator != kClientOrigin &&
      !OnServiceSite(request.initiator + L"/", context_.ServiceUrl())) {
    return RV_CONTINUE;
  }
  // One the program's own navigation brings (the client id of the service's sign-in) stays.
  for (const auto& [name, value] : request.headers) {
    if (AsciiEqualNoCase(name, kUserHeader))
      return RV_CONTINUE;
  }
  const std::wstring header = context_.UserHeader();
  // The flag stays unset when nobody is signed in, so a later request can still carry the header.
  if (header.empty())
    return RV_CONTINUE;
  request.headers.emplace_back(kUserHeader, header);
  user_header_sent_ = true;
  return RV_CONTINUE;
}

BrowserRetVal BasicCefWindow::HandleAuthenticationRequest(const BrowserPtr&, bool is_proxy,
                                                          const std::wstring& origin,
                                                          const std::wstring&, const std::wstring&,
                                                          std::wstring& username,
                                                          std::wstring& password) {
  // The stored login is for the service's site alone, over TLS when the service is reached
  // so: a proxy or another site that asks is refused, and no dialog asks the user instead.
  username.clear();
  password.clear();
  // Origins lack a path, hence the appended "/" before the site check; all other challenges are
  // answered with empty credentials.
  if (!is_proxy && OnServiceSite(origin + L"/", context_.ServiceUrl()))
    std::tie(username, password) = context_.HttpCredentials();
  // RV_HANDLED on every path, so the engine never asks the user itself.
  return RV_HANDLED;
}

BrowserRetVal BasicCefWindow::HandleBeforeMenu(const BrowserPtr&, const BrowserMenuInfo& menu) {
  if (context_menu_enabled_) {
    // The page's handler may answer by calling the showContextMenu native with these four values;
    // without the menu enabled the engine's menu is still suppressed.
    RunScript(std::wstring(PageContent::kHandleBeforeMenu) + L"( " +
              std::to_wstring(menu.type_flags) + L", " + std::to_wstring(menu.x) + L", " +
              std::to_wstring(menu.y) + L", " + std::to_wstring(menu.edit_flags) + L" );");
  }
  return RV_HANDLED;
}

BrowserRetVal BasicCefWindow::HandleJSBinding(const BrowserPtr&, const FramePtr&,
                                              ScriptWindow& window) {
  // Every native is bound to this window, so each page call comes back through Execute by name.
  for (const auto& [name, function] : natives_)
    window.SetFunction(name, shared_from_this());
  return RV_CONTINUE;
}

BrowserRetVal BasicCefWindow::HandleBeforeWindowClose(const BrowserPtr&) {
  // Popups never outlive their opener.
  if (std::shared_ptr<BasicCefWindow> popup = open_popup_.lock(); popup && popup->browser_)
    popup->browser_->CloseBrowser();
  // Runs after the popup is asked to close, so the opener's Activate sees no popup left open.
  if (on_close_)
    on_close_();
  // Dropping the host makes RunScript, Activate and the other browser-dependent methods do nothing
  // from here on.
  browser_.reset();
  return RV_CONTINUE;
}

BrowserRetVal BasicCefWindow::HandleConsoleMessage(const BrowserPtr&, const std::wstring&,
                                                   const std::wstring&, int) {
  // Console output is swallowed, neither logged nor passed to the engine.
  return RV_HANDLED;
}

}  // namespace Quillbeacon
