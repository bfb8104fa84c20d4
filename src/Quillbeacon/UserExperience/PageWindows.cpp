/*
 * Implements the page windows' overridden callbacks. State changes reach a page as a script call
 * built from a PageContent function name, and any text that came from the service or a page goes
 * in as an escaped string literal. The support window rewrites the form body it posts. The two
 * popups take over their first main-frame navigation to reissue it, turn the view off while a form
 * submits, and turn it back on with an autosize script once the main frame has loaded. Every
 * override ends by passing the call on to BasicCefWindow.
 */
#include "Quillbeacon/UserExperience/PageWindows.h"

#include "Generated/Version.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibInternet/Internet.h"
#include "Platform/Base/Ascii.h"
#include "Platform/System/MachineFacts.h"
#include "Quillbeacon/PageInterface/PageContent.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

// Carries a small JSON object with the client id on AuthenticateViaServiceWindow's reissued
// request.
constexpr const wchar_t* kUserHeader = L"X-Quillbeacon-User";

// The system's name in the support tags, as the version check of the system answers it.
std::string WindowsTag() {
  const WindowsVersion version = GetWindowsVersion();
  // Compares the major number first and the minor only when the majors are equal: 6.2 and 10.0
  // both pass at_least(6, 1) and give "+Windows7", while 5.0 passes none of the checks and adds no
  // system tag.
  auto at_least = [&](DWORD major, DWORD minor) {
    return version.major > major || (version.major == major && version.minor >= minor);
  };
  if (at_least(6, 1))
    return "+Windows7";
  if (at_least(6, 0))
    return "+WindowsVista";
  if (at_least(5, 1))
    return "+WindowsXP";
  return {};
}

}  // namespace

// --- ConnectWindow ---------------------------------------------------------------------------

void ConnectWindow::ShowLogin() {
  // page_state_ starts as kSignIn, so on a fresh window this returns at once; repeated calls
  // neither stop the check again nor rerun the script.
  if (page_state_ == kSignIn)
    return;
  context_.StopValidateCheck();
  page_state_ = kSignIn;
  RunScript(std::wstring(PageContent::kShowLogin) + L"();");
}

void ConnectWindow::ShowVerify() {
  if (page_state_ == kVerify)
    return;
  page_state_ = kVerify;
  RunScript(std::wstring(PageContent::kShowVerify) + L"();");
}

void ConnectWindow::ConnectFailed(int status) {
  // The status goes in as a number, so ConnectFailed(401) runs the connect-failed function with
  // the argument 401.
  RunScript(std::wstring(PageContent::kConnectFailed) + L"( " + std::to_wstring(status) + L" );");
}

void ConnectWindow::NewUserFailed(int status, const std::wstring& answer) {
  // The answer is the service's text: it reaches the page as a string literal, escaped, never
  // as script of its own.
  std::wstring script = std::wstring(PageContent::kNewUserFailed) + L"( " + std::to_wstring(status);
  // There are three call shapes. An empty answer passes only the status. An answer starting with
  // '[' goes in as an escaped string that the page's JSON.parse turns into an array. Any other
  // answer is passed as a plain string.
  if (answer.empty()) {
    script += L" );";
  } else if (answer.front() == L'[') {
    script += L", JSON.parse( \"" + EscapeJavaScriptString(answer) + L"\" ) );";
  } else {
    script += L", \"" + EscapeJavaScriptString(answer) + L"\" );";
  }
  RunScript(script);
}

BrowserRetVal ConnectWindow::HandleBeforeWindowClose(const BrowserPtr& browser) {
  // Closing during verification stops the context's validate check, as going back to sign-in does.
  if (page_state_ == kVerify)
    context_.StopValidateCheck();
  return BasicCefWindow::HandleBeforeWindowClose(browser);
}

// --- PluginWindow ----------------------------------------------------------------------------

BrowserRetVal PluginWindow::HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                          int http_status) {
  // Only the plug-in page shows the versions, not the empty page the engine starts with.
  if (!ShowsInitialBlank(frame))
    context_.MarkVersionsSeen();
  return BasicCefWindow::HandleLoadEnd(browser, frame, http_status);
}

BrowserRetVal PluginWindow::HandleBeforeWindowClose(const BrowserPtr& browser) {
  // The context's OnTrayClick runs before the base class handles the close.
  context_.OnTrayClick();
  return BasicCefWindow::HandleBeforeWindowClose(browser);
}

// --- StatusWindow ----------------------------------------------------------------------------

void StatusWindow::LoadBundles() {
  RunScript(std::wstring(PageContent::kLoadBundles) + L"();");
}

void StatusWindow::OnUploadFinished() {
  RunScript(std::wstring(PageContent::kOnUploadFinished) + L"();");
}

// A bundle's id is what a page sent: it reaches the status page as an escaped string.
void StatusWindow::OnProgressError(const std::wstring& bundle_guid) {
  RunScript(std::wstring(PageContent::kOnProgressError) + L"( \"" +
            EscapeJavaScriptString(bundle_guid) + L"\" );");
}

void StatusWindow::OnUploadProgress(const std::wstring& bundle_guid, int count) {
  RunScript(std::wstring(PageContent::kOnUploadProgress) + L"( \"" +
            EscapeJavaScriptString(bundle_guid) + L"\", " + std::to_wstring(count) + L" );");
}

BrowserRetVal StatusWindow::HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                          int http_status) {
  // Only a main-frame load reloads the bundles, and only while the window still has its browser;
  // subframe loads do not. This load is what makes up for status calls made before the page was
  // ready.
  if (this->browser() && frame && frame->IsMain())
    LoadBundles();
  return BasicCefWindow::HandleLoadEnd(browser, frame, http_status);
}

// --- ZenDeskWindow ---------------------------------------------------------------------------

BrowserRetVal ZenDeskWindow::HandleLoadError(const BrowserPtr&, const FramePtr&, int error_code,
                                             const std::wstring&, std::wstring& error_text) {
  // Every load error in this window shows the support error page, which SupplyErrorPage fills
  // using the code and error_text.
  return SupplyErrorPage(PageContent::kErrorSupportPage, error_code, error_text);
}

std::string RewriteSupportForm(const std::string& body) {
  std::vector<std::string> tokens;
  std::string token;
  // The appended '&' flushes the last token. Empty runs between separators are dropped, so names
  // and values are paired purely by position.
  for (char c : body + '&') {
    if (c == '=' || c == '&') {
      if (!token.empty())
        tokens.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  std::string out;
  // Even-index tokens are names and the token after each is its value. For example,
  // "set_tags=x&client=y&b=2" becomes "set_tags=x+win-client-" followed by the URL-encoded version
  // and the system tag, then "&b=2".
  for (std::size_t i = 0; i < tokens.size(); i += 2) {
    const std::string& name = tokens[i];
    const std::string value = i + 1 < tokens.size() ? tokens[i + 1] : std::string();
    if (AsciiEqualNoCase(name, "client") || AsciiEqualNoCase(name, "submitted_from"))
      continue;
    if (!out.empty())
      out += '&';
    out += name + '=' + value;
    if (AsciiEqualNoCase(name, "set_tags"))
      out += "+win-client-" + UrlEncode(ToUtf8Lenient(kProductVersion)) + WindowsTag();
  }
  return out;
}

BrowserRetVal ZenDeskWindow::HandleBeforeResourceLoad(const BrowserPtr& browser,
                                                      BrowserRequest& request) {
  // Each element is rewritten on its own; the elements become the one rewritten last (what the
  // form posts is a single element).
  if (!request.post_data.empty()) {
    std::string rewritten;
    for (const std::string& element : request.post_data)
      rewritten = RewriteSupportForm(element);
    // The post data always ends up as a single element.
    request.post_data = {rewritten};
  }
  return BasicCefWindow::HandleBeforeResourceLoad(browser, request);
}

// --- the service's popups --------------------------------------------------------------------

BrowserRetVal ImportSiteWindow::HandleBeforeBrowse(const BrowserPtr& browser, const FramePtr& frame,
                                                   const BrowserRequest& request,
                                                   BrowserNavType type, bool is_redirect) {
  // Subframes and redirects skip all handling below.
  if (!frame || !frame->IsMain() || is_redirect)
    return BasicCefWindow::HandleBeforeBrowse(browser, frame, request, type, is_redirect);
  // The first main navigation is recorded and replaced. The site key is the last path segment, so
  // "/import/yahoo" gives "yahoo", and a path without '/' is used whole. The context's session URL
  // is then loaded instead, and the original navigation is reported as handled.
  if (!reissued_) {
    first_url_ = request.url;
    // The site key is cleared first, so a URL that CrackUrl cannot parse leaves it empty.
    site_key_.clear();
    try {
      const std::wstring path = Internet::CrackUrl(first_url_).path;
      site_key_ = path.substr(path.find_last_of(L'/') + 1);
    } catch (const std::exception&) {
      // No path to name the site by.
    }
    frame->LoadURL(context_.BrowserSessionUrl(first_url_));
    reissued_ = true;
    return RV_HANDLED;
  }
  // A later "other" navigation to the fixed start page, in a window opened for the "yahoo" site
  // key, goes back to the recorded URL. A form submit turns the view off until HandleLoadEnd turns
  // it back on.
  if (type == NAVTYPE_OTHER && site_key_ == L"yahoo" && request.url == kYahooStartPage) {
    frame->LoadURL(first_url_);
  } else if (type == NAVTYPE_FORMSUBMITTED) {
    browser->EnableWebView(false);
  }
  return BasicCefWindow::HandleBeforeBrowse(browser, frame, request, type, is_redirect);
}

BrowserRetVal ImportSiteWindow::HandleLoadEnd(const BrowserPtr& browser, const FramePtr& frame,
                                              int http_status) {
  if (frame && frame->IsMain()) {
    // Runs the autosize script, then makes the view live again after any form-submit disable.
    RunScript(std::wstring(PageContent::kAutoSizeWindow) + L"()");
    browser->EnableWebView(true);
  }
  return BasicCefWindow::HandleLoadEnd(browser, frame, http_status);
}

BrowserRetVal AuthenticateViaServiceWindow::HandleBeforeBrowse(const BrowserPtr& browser,
                                                               const FramePtr& frame,
                                                               const BrowserRequest& request,
                                                               BrowserNavType type,
                                                               bool is_redirect) {
  if (!frame || !frame->IsMain() || is_redirect)
    return BasicCefWindow::HandleBeforeBrowse(browser, frame, request, type, is_redirect);
  if (!reissued_) {
    // The request is reissued from a copy with the user header added, once per window; reissued_
    // keeps later navigations on the normal path.
    BrowserRequest reissue = request;
    reissue.headers.emplace_back(kUserHeader, L"{ \"client_id\":\"" + context_.ClientId() + L"\"}");
    frame->LoadRequest(reissue);
    reissued_ = true;
    return RV_HANDLED;
  }
  if (type == NAVTYPE_FORMSUBMITTED)
    browser->EnableWebView(false);
  return BasicCefWindow::HandleBeforeBrowse(browser, frame, request, type, is_redirect);
}

BrowserRetVal AuthenticateViaServiceWindow::HandleLoadEnd(const BrowserPtr& browser,
                                                          const FramePtr& frame, int http_status) {
  if (frame && frame->IsMain()) {
    RunScript(std::wstring(PageContent::kAutoSizeWindow) + L"()");
    browser->EnableWebView(true);
  }
  return BasicCefWindow::HandleLoadEnd(browser, frame, http_status);
}

BrowserRetVal DevToolsWindow::HandleBeforeMenu(const BrowserPtr&, const BrowserMenuInfo&) {
  // RV_CONTINUE is returned for every menu, whatever the menu info, so the runtime shows its own
  // menu.
  return RV_CONTINUE;
}

}  // namespace Quillbeacon
