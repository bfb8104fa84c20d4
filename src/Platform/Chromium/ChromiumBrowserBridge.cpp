// The script bridge: the scripts every page gets, the natives pages call and their answers,
// the program's scripts run in a page, the console, the context menu and dropped files.
#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <utility>

#include "LibCommon/Base64.h"
#include "LibCommon/DebugLog.h"
#include "Platform/Chromium/ChromiumBrowserImpl.h"

namespace Quillbeacon::Platform {

using namespace chromium;

namespace {

constexpr const char* kPopupNative = "__qb_popup";
// The one script of the program's that a page from elsewhere gets: a site's popup fits its
// window to its page.
constexpr const wchar_t* kFitWindowScript = L"qb.AutoSizeWindow()";

ScriptValue ToScriptValue(const Json& value, int depth = 0) {
  if (depth > 64)
    return ScriptValue::Null();
  switch (value.type()) {
    case Json::value_t::boolean:
      return ScriptValue(value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      const double number = value.get<double>();
      if (number >= INT32_MIN && number <= INT32_MAX) {
        return ScriptValue(static_cast<std::int32_t>(number));
      }
      return ScriptValue(number);
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (number == static_cast<double>(static_cast<std::int64_t>(number)) && number >= INT32_MIN &&
          number <= INT32_MAX) {
        return ScriptValue(static_cast<std::int32_t>(number));
      }
      return ScriptValue(number);
    }
    case Json::value_t::string:
      return ScriptValue(Wide(value.get<std::string>()));
    case Json::value_t::array: {
      ScriptValue::Array array;
      for (const Json& item : value)
        array.push_back(ToScriptValue(item, depth + 1));
      return ScriptValue(std::move(array));
    }
    case Json::value_t::object: {
      ScriptValue::Object object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        object.emplace_back(Wide(it.key()), ToScriptValue(it.value(), depth + 1));
      }
      return ScriptValue(std::move(object));
    }
    default:
      return ScriptValue::Null();
  }
}

Json ToJson(const ScriptValue& value) {
  if (value.IsUndefined() || value.IsNull())
    return nullptr;
  if (value.IsBool())
    return value.GetBoolValue();
  if (value.IsInt())
    return value.GetIntValue();
  if (value.IsDouble())
    return value.GetDoubleValue();
  if (value.IsString())
    return Utf8(value.GetStringValue());
  if (value.IsArray()) {
    Json array = Json::array();
    for (const ScriptValue& item : value.GetArray())
      array.push_back(ToJson(item));
    return array;
  }
  Json object = Json::object();
  for (const auto& [name, item] : value.GetObject())
    object[Utf8(name)] = ToJson(item);
  return object;
}

// The script every document gets first: the natives' bridge and window.open, which hands the
// program the features text it would otherwise lose.
const char* kBridge = R"JS((function () {
  // A string may hold a lone surrogate, which no JSON reader takes: it goes as U+FFFD.
  var whole = function (key, value) {
    return typeof value === 'string' && value.toWellFormed ? value.toWellFormed() : value;
  };
  var call = function (name, args) {
    var x = new XMLHttpRequest();
    x.open('POST', 'http://client/.qb-native', false);
    x.setRequestHeader('Content-Type', 'text/plain');
    x.send(JSON.stringify({name: name, args: Array.prototype.slice.call(args)}, whole));
    if (x.status !== 200) throw new Error('native ' + name + ' is not available');
    var r = JSON.parse(x.responseText);
    if (r.exception !== undefined) throw new Error(r.exception);
    return r.value;
  };
  Object.defineProperty(window, '__qbNative', {value: call, configurable: true, writable: true});
  // The program's transport codes (600 to 999) come as 502 with the code in a header: the
  // program's pages see the code as the status.
  var carried = function (status, url, header) {
    if (status !== 502 || String(url).indexOf('http://client/') !== 0) return status;
    var code = header('X-Quillbeacon-Status');
    return code && /^[6-9][0-9][0-9]$/.test(code) ? Number(code) : status;
  };
  var patch = function (prototype, url, header) {
    var original = Object.getOwnPropertyDescriptor(prototype, 'status');
    Object.defineProperty(prototype, 'status', {configurable: true, enumerable: true,
      get: function () {
        var self = this;
        return carried(original.get.call(self), url(self), function (name) {
          return header(self, name);
        });
      }});
  };
  patch(XMLHttpRequest.prototype, function (x) { return x.responseURL; },
        function (x, name) { return x.getResponseHeader(name); });
  if (typeof Response !== 'undefined')
    patch(Response.prototype, function (r) { return r.url; },
          function (r, name) { return r.headers.get(name); });
  // The title as the page sets it, also later by script: the browser tells of none but the first.
  var title = null;
  var watch = function () {
    var send = function () {
      if (document.title === title || typeof window.__qbTitle !== 'function') return;
      title = document.title;
      window.__qbTitle(title);
    };
    new MutationObserver(send).observe(document, {subtree: true, childList: true,
                                                  characterData: true});
    send();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
  else watch();
  // Files dragged onto a window never replace its page (the browser would open them); on the
  // program's pages they go to the program, which asks the browser for their paths. Other
  // drags (text into a field) keep the browser's own behaviour.
  var dropped = [];
  Object.defineProperty(window, '__qbTakeDrop', {value: function () {
    return dropped.shift() || [];
  }, configurable: true});
  var carriesFiles = function (e) {
    var types = e.dataTransfer ? e.dataTransfer.types : null;
    return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
  };
  window.addEventListener('dragover', function (e) {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  }, true);
  window.addEventListener('drop', function (e) {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    var files = Array.prototype.slice.call(e.dataTransfer.files);
    if (!files.length || location.origin !== 'http://client' ||
        typeof window.__qbDrop !== 'function') return;
    dropped.push(files);
    window.__qbDrop('');
  }, true);
  var open = window.open;
  window.open = function (url, name, features) {
    try {
      var target = url === undefined || url === null || url === '' ? 'about:blank' :
          new URL(String(url), location.href).href;
      call('__qb_popup', [target, features === undefined ? '' : String(features)]);
    } catch (e) {}
    return open.apply(window, arguments);
  };
})();
)JS";

// A right click, told to the program from a world of the runtime's own (a page can neither call
// its bindings nor fake a click), with the runtime's menu information: the type flags (page 0x1,
// link 0x4, image 0x8, selection 0x10, editable 0x20), the point on the screen and the edit
// flags (cut 0x4, copy 0x8, paste 0x10, delete 0x20, select all 0x40). The browser's own menu
// never shows. In an editable field of the program's page, in a window that offers an edit
// menu, that menu shows instead, drawn here (the program has no menus of its own to show on the
// desktop), and the page never hears of the click: the field keeps the keyboard and its
// selection while the menu is open, and a command chosen with the mouse or the keys runs on it
// through the edit binding.
constexpr const char* kMenuScript = R"JS((function () {
  var open = null;  // the edit menu shown: its host element, its enabled rows, the one lit
  var close = function () {
    if (!open) return;
    open.host.remove();
    open = null;
  };
  var light = function (at) {
    if (open.lit >= 0) open.rows[open.lit].row.classList.remove('lit');
    open.lit = at;
    if (at >= 0) open.rows[at].row.classList.add('lit');
  };
  var choose = function (command) {
    close();
    if (typeof window.__qbEdit === 'function') window.__qbEdit(command);
  };
  var style = '.menu{position:fixed;box-sizing:border-box;min-width:160px;padding:4px 0;' +
      'background:#fff;color:#202020;border:1px solid #b4b4b4;border-radius:4px;' +
      'box-shadow:0 3px 10px rgba(0,0,0,.25);font:13px system-ui,sans-serif;cursor:default;' +
      'user-select:none}.row{padding:4px 28px 4px 24px;white-space:nowrap}' +
      '.lit{background:#2a6fdb;color:#fff}.off{color:#a0a0a0}' +
      '.line{height:1px;margin:4px 0;background:#dcdcdc}';
  var show = function (commands, x, y, selected) {
    var can = {cut: selected, copy: selected, paste: true, 'delete': selected, selectAll: true};
    var host = document.createElement('div');
    host.style.cssText = 'all:initial!important;position:fixed!important;left:0!important;' +
        'top:0!important;z-index:2147483647!important';
    var root = host.attachShadow({mode: 'closed'});
    root.appendChild(document.createElement('style')).textContent = style;
    var list = root.appendChild(document.createElement('div'));
    list.className = 'menu';
    open = {host: host, rows: [], lit: -1};
    commands.forEach(function (item) {
      var row = list.appendChild(document.createElement('div'));
      if (!item || !item.command) { row.className = 'line'; return; }
      row.className = 'row';
      row.textContent = String(item.text);
      if (can[item.command] !== true) { row.className += ' off'; return; }
      var at = open.rows.push({row: row, command: item.command}) - 1;
      row.addEventListener('mousemove', function () { if (open && open.lit !== at) light(at); });
      row.addEventListener('click', function (e) { if (e.isTrusted) choose(item.command); });
    });
    // A press on the menu takes neither the keyboard nor the selection from the field.
    host.addEventListener('mousedown', function (e) { e.preventDefault(); });
    document.documentElement.appendChild(host);
    list.style.left = Math.max(0, Math.min(x, innerWidth - list.offsetWidth)) + 'px';
    list.style.top = Math.max(0, Math.min(y, innerHeight - list.offsetHeight)) + 'px';
  };
  addEventListener('mousedown', function (e) {
    if (open && e.target !== open.host) close();
  }, true);
  addEventListener('keydown', function (e) {
    if (!open) return;
    var count = open.rows.length;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      var down = e.key === 'ArrowDown';
      var from = open.lit >= 0 ? open.lit : down ? -1 : count;
      if (count) light((from + (down ? 1 : count - 1)) % count);
    } else if (e.key === 'Enter' && e.isTrusted && open.lit >= 0) {
      choose(open.rows[open.lit].command);
    } else if (e.key === 'Escape' || e.key === 'Enter') {
      close();
    } else {
      close();
      return;
    }
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
  ['blur', 'resize', 'scroll', 'pagehide'].forEach(function (name) {
    addEventListener(name, close, true);
  });
  addEventListener('contextmenu', function (e) {
    e.preventDefault();
    if (open && e.target === open.host) return;
    close();
    var t = e.target instanceof Element ? e.target : e.target && e.target.parentElement;
    var field = !!t && (t.tagName === 'TEXTAREA' || (t.tagName === 'INPUT' &&
        /^(text|search|email|url|tel|password)$/.test(t.type)));
    var editable = !!t && (field ? !t.readOnly && !t.disabled : t.isContentEditable);
    var selected = field ? t.selectionEnd > t.selectionStart : String(getSelection()) !== '';
    if (!e.isTrusted) return;
    if (editable && Array.isArray(window.__qbEditMenu) && location.origin === 'http://client') {
      show(window.__qbEditMenu, e.clientX, e.clientY, selected);
      return;
    }
    var report = window.__qbMenu;
    if (typeof report !== 'function') return;
    var type = 1, edit = 0x40;
    if (t && t.closest('a[href]')) type |= 0x4;
    if (t && t.tagName === 'IMG') type |= 0x8;
    if (selected) { type |= 0x10; edit |= 0x8; }
    if (editable) { type |= 0x20; edit |= 0x10 | (selected ? 0x4 | 0x20 : 0); }
    report(JSON.stringify({type: type, x: Math.round(e.screenX), y: Math.round(e.screenY),
                           edit: edit}));
  }, true);
})();
)JS";
// The longest console message the program takes; a page may write anything there.
constexpr std::size_t kMaxConsoleMessage = 4096;

// A value handed to console.log as the console shows it.
std::string ConsoleText(const Json& remote) {
  const Json* value = Member(remote, "value");
  if (value != nullptr && value->is_string())
    return value->get<std::string>();
  if (const std::string text = StringMember(remote, "description"); !text.empty())
    return text;
  if (const std::string text = StringMember(remote, "unserializableValue"); !text.empty())
    return text;
  if (value != nullptr)
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
  return StringMember(remote, "type");
}

}  // namespace

namespace chromium {

std::string NativeStub(const std::wstring& name) {
  const std::string quoted = Json(Utf8(name)).dump();
  return "window[" + quoted + "] = function () { return window.__qbNative(" + quoted +
         ", arguments); };\n";
}

// An extension's code with its "native function name();" declarations made callable.
std::string TranslateExtension(const std::wstring& code, std::vector<std::wstring>& names) {
  std::wstring out;
  static const std::wstring keyword = L"native function ";
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = code.find(keyword, at);
    if (found == std::wstring::npos)
      break;
    out += code.substr(at, found - at);
    std::size_t end = found + keyword.size();
    std::size_t name_end = end;
    while (name_end < code.size() &&
           (std::iswalnum(code[name_end]) != 0 || code[name_end] == L'_')) {
      ++name_end;
    }
    const std::wstring name = code.substr(end, name_end - end);
    const std::size_t semicolon = code.find(L';', name_end);
    if (name.empty() || semicolon == std::wstring::npos) {
      out += keyword;
      at = end;
      continue;
    }
    names.push_back(name);
    const std::string quoted = Json(Utf8(name)).dump();
    out +=
        L"function " + name + L"() { return window.__qbNative(" + Wide(quoted) + L", arguments); }";
    at = semicolon + 1;
  }
  out += code.substr(at);
  return Utf8(out);
}

}  // namespace chromium

void ChromiumBrowserRuntime::Impl::Frame::ExecuteJavaScript(const std::wstring& code,
                                                            const std::wstring&, int) {
  std::shared_ptr<Host> host = host_.lock();
  if (!host || host->closed_)
    return;
  // The program's scripts hand its data to the page: a page that replaced ours never gets
  // them. By the context's unique id, the browser refuses it once that page is gone.
  std::shared_ptr<Impl> impl = host->impl_.lock();
  if (impl && host->client_context_.empty() && code == kFitWindowScript) {
    // In a world of its own, with the extensions' code but not the natives' bridge: the page
    // can neither replace what runs nor reach the program through it.
    std::weak_ptr<Host> weak = host;
    impl->Send(
        "Page.createIsolatedWorld", {{"frameId", host->target_}, {"worldName", "qb-fit"}},
        host->session_, [weak, script = impl->extension_script_ + Utf8(code)](const Json& answer) {
          std::shared_ptr<Host> shown = weak.lock();
          const Json* result = Member(answer, "result");
          const Json* context = result != nullptr ? Member(*result, "executionContextId") : nullptr;
          if (!shown || shown->closed_ || context == nullptr)
            return;
          if (std::shared_ptr<Impl> runtime = shown->impl_.lock()) {
            runtime->Send("Runtime.evaluate", {{"expression", script}, {"contextId", *context}},
                          shown->session_);
          }
        });
    return;
  }
  if (host->client_context_.empty()) {
    QB_LOG(2) << L"A script for a window that shows no page of the program's was not run";
    return;
  }
  if (impl) {
    // Never waited for: the page may be blocked in a native call that this step answers.
    impl->Send("Runtime.evaluate",
               {{"expression", Utf8(code)},
                {"uniqueContextId", host->client_context_},
                {"userGesture", true}},
               host->session_);
  }
}

void ChromiumBrowserRuntime::Impl::Host::ConsoleMessage(const std::string& method,
                                                        const Json& params) {
  std::string message;
  const Json* where = nullptr;
  if (method == "Runtime.exceptionThrown") {
    const Json& details = MemberOrNull(params, "exceptionDetails");
    // "Uncaught" and the first line of the error's description, as a console shows it.
    std::string error = StringMember(MemberOrNull(details, "exception"), "description");
    error = error.substr(0, error.find('\n'));
    message = StringMember(details, "text");
    if (!error.empty())
      message += (message.empty() ? "" : " ") + error;
    where = &details;
  } else {
    if (const Json* args = Member(params, "args"); args != nullptr && args->is_array()) {
      for (const Json& arg : *args) {
        if (message.size() > kMaxConsoleMessage)
          break;
        message += (message.empty() ? "" : " ") + ConsoleText(arg);
      }
    }
    const Json* frames = Member(MemberOrNull(params, "stackTrace"), "callFrames");
    if (frames != nullptr && frames->is_array() && !frames->empty())
      where = &frames->front();
  }
  if (message.size() > kMaxConsoleMessage)
    message.resize(kMaxConsoleMessage);
  // The runtime counts lines from 0, the callback from 1.
  const std::wstring source = where != nullptr ? Wide(StringMember(*where, "url")) : L"";
  const int line = where != nullptr ? IntMember(*where, "lineNumber") + 1 : 0;
  const std::wstring text = Wide(message);
  if (client_->HandleConsoleMessage(shared_from_this(), text, source, line) != RV_HANDLED)
    QB_LOG(3) << L"Console: " << text << L" (" << source << L":" << line << L")";
}

void ChromiumBrowserRuntime::Impl::AnswerNative(const Json& params) {
  const std::string request_id = StringMember(params, "requestId");
  const Json& request = MemberOrNull(params, "request");
  auto answer = [&](int status, const Json& body) {
    Send("Fetch.fulfillRequest",
         {{"requestId", request_id},
          {"responseCode", status},
          {"responseHeaders",
           Json::array({{{"name", "Content-Type"}, {"value", "application/json"}}})},
          {"body", EncodeBase64(body.dump(-1, ' ', false, Json::error_handler_t::replace))}});
  };
  // Only the program's own pages reach the natives: the frame that asks must show one (in the
  // window's main frame, or in a frame of such a page), and the request must come from there.
  // A frame of the page reaches the natives of the page's window.
  std::string page;
  {
    std::lock_guard<std::mutex> hold(lock_);
    page = ClientPageOf(StringMember(params, "frameId"));
  }
  auto host = hosts_.find(page);
  if (host == hosts_.end() || !IsClientPageUrl(host->second->url_) || FromOtherOrigin(request) ||
      StringMember(request, "method") != "POST") {
    answer(403, {{"exception", "Access denied"}});
    return;
  }
  std::string body;
  if (const Json* entries = Member(request, "postDataEntries");
      entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries)
      body += DecodeBase64(StringMember(entry, "bytes"));
  }
  const Json call = Json::parse(body, nullptr, false);
  const std::wstring name = Wide(StringMember(call, "name"));
  std::vector<ScriptValue> arguments;
  if (const Json* args = Member(call, "args"); args != nullptr && args->is_array()) {
    for (const Json& item : *args)
      arguments.push_back(ToScriptValue(item));
  }
  if (Utf8(name) == kPopupNative) {
    if (arguments.size() == 2) {
      popups_.push_back(
          {host->first, arguments[0].GetStringValue(), arguments[1].GetStringValue()});
      if (popups_.size() > 64)
        popups_.pop_front();  // never opened: forget the oldest
    }
    answer(200, Json::object());
    return;
  }
  std::shared_ptr<NativeHandler> handler;
  if (auto found = extension_natives_.find(name); found != extension_natives_.end()) {
    handler = found->second;
  } else if (auto bound = host->second->bound_.find(name); bound != host->second->bound_.end()) {
    handler = bound->second;
  }
  if (!handler) {
    answer(200, {{"exception", "function not found"}});
    return;
  }
  ScriptValue retval;
  std::wstring exception;
  bool succeeded = false;
  try {
    succeeded = handler->Execute(name, arguments, retval, exception);
  } catch (const std::exception& error) {
    exception = Wide(error.what());
  } catch (...) {
    exception = L"unknown exception";
  }
  Json result = Json::object();
  if (!exception.empty()) {
    result["exception"] = Utf8(exception);
  } else if (succeeded && !retval.IsUndefined()) {
    result["value"] = ToJson(retval);
  }
  answer(200, result);
}

std::string ChromiumBrowserRuntime::Impl::Host::EditMenuScript() const {
  Json commands = Json::array();
  for (const BrowserEditCommand& item : edit_menu_)
    commands.push_back({{"command", Utf8(item.command)}, {"text", Utf8(item.text)}});
  return "window.__qbEditMenu = " + commands.dump(-1, ' ', false, Json::error_handler_t::replace) +
         ";";
}

void ChromiumBrowserRuntime::Impl::Host::RunEditCommand(const std::string& command) {
  std::shared_ptr<Impl> impl = impl_.lock();
  const std::wstring name = Wide(command);
  if (!impl || closed_ || name.empty() ||
      std::ranges::none_of(edit_menu_, [&](const auto& item) { return item.command == name; })) {
    return;
  }
  // The browser runs a key's editing commands as its own menu's, where the page's clipboard
  // rules do not apply; a raw key press with no key types nothing itself.
  impl->Send("Input.dispatchKeyEvent",
             {{"type", "rawKeyDown"}, {"commands", Json::array({command})}}, session_);
  impl->Send("Input.dispatchKeyEvent", {{"type", "keyUp"}}, session_);
}

void ChromiumBrowserRuntime::Impl::Host::EnableEditMenu(
    const std::vector<BrowserEditCommand>& commands) {
  std::shared_ptr<Impl> impl = impl_.lock();
  if (!impl || closed_ || !edit_menu_.empty() || commands.empty())
    return;
  edit_menu_ = commands;
  const std::string script = EditMenuScript();
  impl->Send("Page.addScriptToEvaluateOnNewDocument",
             {{"source", script}, {"worldName", kMenuWorld}}, session_);
  // The document the window shows now: the world of its menu script.
  std::weak_ptr<Host> weak = weak_from_this();
  impl->Send("Page.createIsolatedWorld", {{"frameId", target_}, {"worldName", kMenuWorld}},
             session_, [weak, script](const Json& answer) {
               std::shared_ptr<Host> host = weak.lock();
               const Json* context = Member(MemberOrNull(answer, "result"), "executionContextId");
               if (!host || host->closed_ || context == nullptr)
                 return;
               if (std::shared_ptr<Impl> runtime = host->impl_.lock()) {
                 runtime->Send("Runtime.evaluate",
                               {{"expression", script}, {"contextId", *context}}, host->session_);
               }
             });
}

std::string ChromiumBrowserRuntime::Impl::BindingsScript(Host& host) {
  std::string script = kBridge + extension_script_;
  for (const auto& [name, handler] : host.bound_) {
    script += NativeStub(name);
    host.injected_.push_back(name);
  }
  return script;
}

void ChromiumBrowserRuntime::Impl::TakeDroppedFiles(const std::shared_ptr<Host>& host) {
  if (host->client_context_.empty())
    return;
  static const char* kGroup = "qb-drop";
  std::weak_ptr<Host> weak = host;
  // Every step runs later on the UI thread; the page may be gone by then.
  auto live = [weak]() -> std::shared_ptr<Host> {
    std::shared_ptr<Host> shown = weak.lock();
    return shown && !shown->closed_ && !shown->impl_.expired() ? shown : nullptr;
  };
  auto release = [live] {
    if (std::shared_ptr<Host> shown = live())
      shown->impl_.lock()->Send("Runtime.releaseObjectGroup", {{"objectGroup", kGroup}},
                                shown->session_);
  };
  auto list_files = [live, release](const Json& answer) {
    std::shared_ptr<Host> shown = live();
    const std::string list =
        StringMember(MemberOrNull(MemberOrNull(answer, "result"), "result"), "objectId");
    if (!shown || list.empty())
      return release();
    shown->impl_.lock()->Send(
        "Runtime.getProperties", {{"objectId", list}, {"ownProperties", true}}, shown->session_,
        [live, release](const Json& properties) {
          // The array's elements by index; its other own properties ("length") are no files.
          std::vector<std::pair<std::size_t, std::string>> files;
          const Json& entries = MemberOrNull(MemberOrNull(properties, "result"), "result");
          for (const Json& entry : entries.is_array() ? entries : Json::array()) {
            const std::string name = StringMember(entry, "name");
            const std::string object = StringMember(MemberOrNull(entry, "value"), "objectId");
            if (name.empty() || name.size() > 9 ||
                name.find_first_not_of("0123456789") != std::string::npos || object.empty()) {
              continue;
            }
            files.emplace_back(std::stoul(name), object);
          }
          std::sort(files.begin(), files.end());
          std::shared_ptr<Host> shown = live();
          if (!shown || files.empty())
            return release();
          struct Collected {
            std::vector<std::wstring> paths;
            std::size_t answered = 0;
          };
          auto collected = std::make_shared<Collected>();
          collected->paths.resize(files.size());
          for (std::size_t i = 0; i < files.size(); ++i) {
            shown->impl_.lock()->Send(
                "DOM.getFileInfo", {{"objectId", files[i].second}}, shown->session_,
                [live, release, collected, i](const Json& info) {
                  collected->paths[i] = Wide(StringMember(MemberOrNull(info, "result"), "path"));
                  if (++collected->answered < collected->paths.size())
                    return;
                  release();
                  std::vector<std::wstring> paths;
                  for (std::wstring& path : collected->paths) {
                    // A File the page made itself has no path on disk.
                    if (!path.empty())
                      paths.push_back(std::move(path));
                  }
                  std::shared_ptr<Host> shown = live();
                  if (shown && shown->client_ && !paths.empty())
                    shown->client_->HandleFileDrop(shown, paths);
                });
          }
        });
  };
  Send("Runtime.evaluate",
       {{"expression", "window.__qbTakeDrop()"},
        {"uniqueContextId", host->client_context_},
        {"objectGroup", kGroup}},
       host->session_, list_files);
}

void ChromiumBrowserRuntime::Impl::PreparePage(Host& host, bool wait) {
  const std::string& session = host.session_;
  // Sent back to back: the page runs only after the last, and none of its requests reaches
  // the program before.
  const std::pair<const char*, Json> commands[] = {
      {"Page.enable", Json::object()},
      {"Runtime.enable", Json::object()},
      {"Runtime.addBinding", {{"name", "__qbTitle"}}},
      {"Runtime.addBinding", {{"name", "__qbDrop"}}},
      {"Runtime.addBinding", {{"name", kMenuBinding}, {"executionContextName", kMenuWorld}}},
      {"Runtime.addBinding", {{"name", kEditBinding}, {"executionContextName", kMenuWorld}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", BindingsScript(host)}}},
      {"Page.addScriptToEvaluateOnNewDocument",
       {{"source", kMenuScript}, {"worldName", kMenuWorld}}},
  };
  // Answered in order: waiting for the last waits for them all, and it fails too once the
  // page has gone.
  for (const auto& [method, params] : commands)
    Send(method, params, session);
  if (!host.edit_menu_.empty()) {
    Send("Page.addScriptToEvaluateOnNewDocument",
         {{"source", host.EditMenuScript()}, {"worldName", kMenuWorld}}, session);
  }
  const char* method = "Runtime.runIfWaitingForDebugger";
  const Json params = Json::object();
  if (wait)
    Call(method, params, session);
  else
    Send(method, params, session);
}

}  // namespace Quillbeacon::Platform
