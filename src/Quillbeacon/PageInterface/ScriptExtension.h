#pragma once
// The script extension "qb": the natives the pages call to reach the program beyond
// "http://client" (running script in the send window, signing up, opening service pages and the
// picture folder in the user's programs, playing a sound). Its script, "framework/qb.js", comes
// with the pages.
//
// Natives run on the UI thread. A page reaches them only through the runtime, which takes calls
// from the program's own pages only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Browser/Browser.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/PageInterface/PageHost.h"
#include "Quillbeacon/PageInterface/Resources.h"

namespace Quillbeacon {

class quillbeacon_extension : public Platform::NativeHandler {
 public:
  // What the natives ask of the rest of the program; an empty function does nothing (and an
  // empty `session` is nobody signed in).
  struct Actions {
    std::function<void(const std::wstring& script)> run_script_in_send_window;
    std::function<void(const std::wstring& account_json)> create_user;
    std::function<bool(const std::wstring& path)> open_browser_session;
    // The signed-in user's session, whose preferences the natives read; null for nobody.
    std::function<std::shared_ptr<UserSession>()> session;
  };
  // The host's: its service signs up, its signed-in session opens pages, and a send window runs
  // scripts once there is one.
  static Actions HostActions(std::shared_ptr<PageHost> host);

  quillbeacon_extension(Environment environment, Actions actions);

  // The six natives by exact name. False for a wrong number of arguments; a native's failure
  // (and an unknown name, "function not found") comes back as the exception text.
  bool Execute(const std::wstring& name, const std::vector<Platform::ScriptValue>& arguments,
               Platform::ScriptValue& retval, std::wstring& exception) override;

  // "qb_playSound": a sound file beside the program by its bare name, or the program's own
  // "send.wav"; silent when the signed-in user's "playSounds" preference is not "true".
  bool PlaySoundW(const std::vector<Platform::ScriptValue>& arguments);

 private:
  bool OpenServerUrl(const std::wstring& path);

  const Environment environment_;
  const Actions actions_;
};

// Registers "qb" with the current runtime: its script "framework/qb.js" from the program's
// content and a new extension with the host's actions. Raises "framework/qb.js missing." when
// the content lacks it.
void install_javascript_api(std::shared_ptr<PageHost> host,
                            ProgramContent& content = Resources::Content());

}  // namespace Quillbeacon
