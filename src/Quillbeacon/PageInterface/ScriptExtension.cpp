#include "Quillbeacon/PageInterface/ScriptExtension.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/ShellExecute.h"
#include "Platform/Resources/Resources.h"
#include "Platform/Shell/KnownFolders.h"
#include "Platform/Sound/Sound.h"
#include "Quillbeacon/PageInterface/PageContent.h"
#include "Quillbeacon/PageInterface/Resources.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {
namespace {

using Platform::ScriptValue;

constexpr int kShowNormal = 1;  // SW_SHOWNORMAL
constexpr unsigned kSendSound = 4000;

// Whether the text is whole Unicode characters (a page's string may hold a lone surrogate).
bool IsWellFormed(const std::wstring& text) {
  try {
    ToUtf8(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A file of the program's folder by a bare name: no folder part, nothing that leaves it, and
// a name a file can have.
bool IsBareFileName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"/\\") == std::wstring::npos &&
         name.find(L'\0') == std::wstring::npos && IsWellFormed(name);
}

// A path of the service's own site: it begins with one slash and holds no control character,
// so the host it is appended to stays the host, and only whole characters. Two slashes at the
// start name another host to whoever follows the path (the service's session page does), and a
// browser reads a backslash as a slash.
bool IsServicePath(const std::wstring& path) {
  if (path.empty() || path[0] != L'/' || path.starts_with(L"//") ||
      path.find(L'\\') != std::wstring::npos || !IsWellFormed(path)) {
    return false;
  }
  for (wchar_t c : path) {
    if (c < 0x20 || c == 0x7f)
      return false;
  }
  return true;
}

}  // namespace

quillbeacon_extension::Actions quillbeacon_extension::HostActions(std::shared_ptr<PageHost> host) {
  Actions actions;
  actions.run_script_in_send_window = [host](const std::wstring& script) {
    host->RunScriptInSendWindow(script);
  };
  actions.create_user = [host](const std::wstring& account) { host->CreateUser(account); };
  actions.open_browser_session = [host](const std::wstring& path) {
    return host->OpenBrowserSession(path);
  };
  actions.session = [host] { return host->Session(); };
  return actions;
}

quillbeacon_extension::quillbeacon_extension(Environment environment, Actions actions)
    : environment_(std::move(environment)), actions_(std::move(actions)) {}

bool quillbeacon_extension::Execute(const std::wstring& name,
                                    const std::vector<ScriptValue>& arguments, ScriptValue&,
                                    std::wstring& exception) {
  QB_LOG(3) << L"native " << name << L"() invoked.";
  const auto text = [&] { return arguments[0].GetStringValue(); };
  try {
    if (name == L"qb_invokeOnSendWindow") {
      if (arguments.size() != 1)
        return false;
      if (actions_.run_script_in_send_window)
        actions_.run_script_in_send_window(text());
      return true;
    }
    if (name == L"qb_createUser") {
      if (arguments.size() != 1)
        return false;
      if (actions_.create_user)
        actions_.create_user(text());
      return true;
    }
    if (name == L"qb_openServerURL") {
      if (arguments.size() != 1)
        return false;
      return OpenServerUrl(text());
    }
    if (name == L"qb_openServerURLAuthenticated") {
      if (arguments.size() != 1)
        return false;
      if (!IsServicePath(text()))
        Raise(Exception(L"not a path of the service"));
      if (actions_.open_browser_session)
        actions_.open_browser_session(text());
      return true;
    }
    if (name == L"qb_openMyPhotos") {
      if (!arguments.empty())
        return false;
      try {
        std::wstring folder;
        if (Platform::SHGetFolderPathW(nullptr, Platform::CSIDL_MYPICTURES, nullptr,
                                       Platform::SHGFP_TYPE_CURRENT, folder) == 0) {
          Win32::ShellExecuteW(nullptr, nullptr, folder.c_str(), nullptr, nullptr, kShowNormal);
        }
      } catch (...) {
        // Opening the folder is a convenience; its failure is not the page's.
      }
      return true;
    }
    if (name == L"qb_playSound")
      return PlaySoundW(arguments);
    Raise(Exception(L"function not found"));
  } catch (const std::exception& error) {
    exception = FromUtf8Lenient(error.what());
  } catch (...) {
    exception = L"unknown exception";
  }
  QB_LOG(1) << L"EXCEPTION: '" << exception << L"'";
  return false;
}

bool quillbeacon_extension::OpenServerUrl(const std::wstring& path) {
  if (!IsServicePath(path))
    Raise(Exception(L"not a path of the service"));
  const std::wstring url = environment_.configuration().http_service_url() + path;
  Win32::ShellExecuteW(nullptr, nullptr, url.c_str(), nullptr, nullptr, kShowNormal);
  return true;
}

bool quillbeacon_extension::PlaySoundW(const std::vector<ScriptValue>& arguments) {
  if (arguments.size() != 1)
    return false;
  if (const std::shared_ptr<UserSession> session =
          actions_.session ? actions_.session() : nullptr) {
    std::wstring play;
    if (session->preferences().Get(L"playSounds", play) && play != L"true")
      return true;
  }
  const std::wstring name = arguments[0].GetStringValue();
  // Only a sound of the program's own folder: a page's text never names a file elsewhere.
  if (IsBareFileName(name)) {
    const std::filesystem::path file = environment_.configuration().program_folder() / ToPath(name);
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error)) {
      QB_LOG(3) << L"Playing from '" << FromPathLenient(file) << L"'";
      Platform::PlaySoundW(FromPath(file), nullptr, Platform::SND_FILENAME | Platform::SND_ASYNC);
      return true;
    }
  }
  if (name == PageContent::kSendSound) {
    QB_LOG(3) << L"Playing from resources.";
    Platform::PlaySoundW(std::to_wstring(kSendSound), Platform::GetResourceInstance(),
                         Platform::SND_RESOURCE | Platform::SND_ASYNC);
  }
  return true;
}

void install_javascript_api(std::shared_ptr<PageHost> host, ProgramContent& content) {
  std::stringstream code;
  if (!content.LoadContent(PageContent::kExtensionScript, code))
    Raise(Exception(std::wstring(PageContent::kExtensionScript) + L" missing."));
  Platform::BrowserRegisterExtension(
      L"qb", FromUtf8Lenient(code.str()),
      std::make_shared<quillbeacon_extension>(Environment::Default(),
                                              quillbeacon_extension::HostActions(std::move(host))));
}

}  // namespace Quillbeacon
