// The browser process and its pipe: the start and its handshake, reading the browser's
// messages, commands and their answers, the events handed to the UI thread, and the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "LibCommon/DebugLog.h"
#include "Platform/Chromium/ChromiumBrowserImpl.h"
#include "Platform/Chromium/XDesktop.h"
#include "Platform/Posix/PrivateFile.h"
#include "Platform/Posix/Spawn.h"

namespace Quillbeacon::Platform {

using namespace chromium;

namespace {

// The most of one answer that is kept (a page's picture is the longest the program asks for);
// a longer one is read to its end and dropped.
constexpr std::size_t kMaxMessage = 64u << 20;
// The most of one event that is kept: what the pages do reaches the program in events, and a
// page may be anybody's. Room for the longest URL the browser takes (2 MiB) twice.
constexpr std::size_t kMaxEvent = 5u << 20;
// The page of the window that opens the program's windows, out of sight.
constexpr const char* kKeeperPage = "data:text/html,";

// The process of another browser that holds the profile folder (the browser's own lock there,
// a link to "<host>-<pid>", names a process that runs on this machine and is not `ours`); 0 when
// none does. Such a browser takes over a second one's start, which then ends at once.
pid_t ProfileHolder(const std::filesystem::path& profile, pid_t ours) {
  std::error_code error;
  const std::string lock = std::filesystem::read_symlink(profile / "SingletonLock", error).string();
  const std::size_t dash = lock.rfind('-');
  if (error || dash == std::string::npos)
    return 0;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || lock.substr(0, dash) != host)
    return 0;
  const std::string number = lock.substr(dash + 1);
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(number));
  if (pid <= 0 || pid == ours || (::kill(pid, 0) != 0 && errno != EPERM))
    return 0;
  return pid;
}

// The browser blocks the popups that no click asked for, but for the program's own pages: they
// open their windows when the program tells them to, not on a click. Their exception stands in
// the profile's preferences, which the browser reads as it starts; the rest of the file is the
// browser's and stays as it was. False when it could not be written.
bool AllowProgramPopups(const std::filesystem::path& profile) {
  const std::filesystem::path folder = profile / "Default";
  const std::filesystem::path file = folder / "Preferences";
  Json preferences;
  if (std::ifstream in(file); in)
    preferences = Json::parse(in, nullptr, false);
  if (!preferences.is_object())
    preferences = Json::object();  // a damaged file the browser would start over too
  Json* level = &preferences;
  for (const char* name : {"profile", "content_settings", "exceptions", "popups"}) {
    Json& next = (*level)[name];
    if (!next.is_object())
      next = Json::object();
    level = &next;
  }
  const std::string pattern = std::string(kClientOrigin) + ":80,*";
  if (const Json* setting = Member(MemberOrNull(*level, pattern.c_str()), "setting");
      setting != nullptr && *setting == 1) {
    return true;
  }
  (*level)[pattern] = {{"setting", 1}};
  const std::string text = preferences.dump();
  const std::filesystem::path written = folder / "Preferences.quillbeacon";
  if (!MakePrivateFolder(folder))
    return false;
  FileDescriptor out = OpenPrivateFile(written.c_str(), O_WRONLY | O_TRUNC);
  for (std::size_t at = 0; out && at < text.size();) {
    const ssize_t n = ::write(out.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    at += static_cast<std::size_t>(n);
  }
  return out && ::rename(written.c_str(), file.c_str()) == 0;
}

}  // namespace

ChromiumBrowserRuntime::Impl::Impl(ChromiumBrowserOptions options)
    : options_(std::move(options)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ChromiumBrowserRuntime::Impl::Start() {
  if (!wake_)
    Raise(ChromiumBrowserError(L"Couldn't make the browser's wake-up descriptor"));
  // The profile keeps what the pages stored: for the user alone. A folder that cannot be made
  // private is left to the browser, which uses or refuses it in its own words.
  if (!MakePrivateFolder(options_.profile_folder)) {
    const int error = errno;
    QB_LOG(1) << L"Couldn't make the browser's profile folder private: "
              << FromPathLenient(options_.profile_folder) << L", errno " << error;
  }
  if (!AllowProgramPopups(options_.profile_folder)) {
    const int error = errno;
    QB_LOG(1) << L"Couldn't let the program's pages open windows in the browser's profile, errno "
              << error;
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    Raise(ChromiumBrowserError(L"Couldn't make the browser's pipe"));
  }
  socket_.Reset(pair[0]);
  FileDescriptor child_end(pair[1]);
  if (!stop_reading_) {
    Raise(ChromiumBrowserError(L"Couldn't make the browser's pipe"));
  }
  FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));

  SpawnOptions spawn;
  spawn.program = options_.program.string();
  spawn.arguments = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + options_.profile_folder.string(),
      "--no-first-run",
      "--no-default-browser-check",
      // A renderer is kept warm for the next page of another site: the first window's page
      // starts in one made while the browser comes up, instead of waiting for its own after.
      "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup",
      "--enable-features=NetworkServiceInProcess2",
      "--unsafely-treat-insecure-origin-as-secure=http://client",
      // Each site in renderers of its own, whatever the machine's memory: no page from
      // elsewhere ever shares one with the program's pages.
      "--site-per-process",
      // Software rendering serves the program's pages. Composition stays in the GPU process,
      // in its own sandbox: the renderers that draw pages from elsewhere send it their frames.
      "--disable-gpu",
      // The browser shows the program's pages only: nothing of its own goes on the network,
      // and it loads no extensions or components of its own.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-extensions",
      "--disable-sync",
      "--disable-default-apps",
  };
  if (!options_.window_class.empty())
    spawn.arguments.push_back("--class=" + options_.window_class);
  spawn.arguments.insert(spawn.arguments.end(), options_.extra_arguments.begin(),
                         options_.extra_arguments.end());
  if (options_.headless)
    spawn.arguments.push_back("--headless=new");
  // The sandbox refuses to run as root; everyone else keeps it.
  if (::geteuid() == 0)
    spawn.arguments.push_back("--no-sandbox");
  // An app window's instance name (the first part of WM_CLASS) comes from the address it
  // starts at, and every window it opens keeps it: a file named as the class gives both parts
  // the program's name. No such file is read; the keeper moves on to its page once attached.
  if (options_.headless)
    spawn.arguments.push_back("about:blank");
  else if (options_.window_class.empty())
    spawn.arguments.push_back(std::string("--app=") + kKeeperPage);
  else
    spawn.arguments.push_back("--app=file:///" + options_.window_class);
  spawn.stdin_fd = null.get();
  spawn.stdout_fd = null.get();
  spawn.stderr_fd = null.get();
  spawn.extra_fds = {child_end.get(), child_end.get()};
  spawn.parent_death_signal = SIGKILL;
  pid_ = Spawn(spawn);
  if (pid_ < 0) {
    const int error = errno;
    pid_ = 0;
    Raise(ChromiumBrowserError(static_cast<std::int32_t>(error),
                               L"Couldn't start the browser " + FromPathLenient(options_.program)));
  }
  child_end.Close();
  try {
    reader_.Begin([this] { ReadLoop(); });
  } catch (const Exception&) {
    Raise(ChromiumBrowserError(L"Couldn't start the thread that reads the browser"));
  }
  // The browser takes most of a second to come up: the program goes on with its own start
  // meanwhile, and its first window waits for the rest.
  try {
    starter_.Begin([this] {
      try {
        Handshake();
        std::lock_guard<std::mutex> hold(lock_);
        started_ = true;
        changed_.notify_all();
      } catch (const std::exception& error) {
        Fail(std::string("it did not come up: ") + error.what());
      }
    });
  } catch (const Exception&) {
    Raise(ChromiumBrowserError(L"Couldn't start the thread that starts the browser"));
  }
}

void ChromiumBrowserRuntime::Impl::Handshake() {
  Json patterns = Json::array();
  patterns.push_back({{"urlPattern", "http://client/*"}, {"requestStage", "Request"}});
  // Every other request pauses too: a window's navigations go to its client first, requests to
  // the observed origins are seen before they leave, and only a paused request's challenges
  // come to the program (every other one would show the browser's own sign-in dialog). The
  // rest goes on at once.
  patterns.push_back({{"urlPattern", "*"}, {"requestStage", "Request"}});
  // Every page's failed load, also one that a page starts itself, reaches the client at the
  // response, while the program can still answer it with its own error page.
  patterns.push_back(
      {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}});
  Call("Fetch.enable", {{"patterns", patterns}, {"handleAuthRequests", true}});
  // No page saves a file anywhere; the program hears of each one refused.
  Call("Browser.setDownloadBehavior", {{"behavior", "deny"}, {"eventsEnabled", true}});
  Send("Target.setDiscoverTargets", {{"discover", true}});
  Send("Target.setAutoAttach",
       {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  // The page the browser starts with goes once the program has one of its own (a renderer
  // less; the browser would end with its last page).
  const Json targets = Call("Target.getTargets", Json::object());
  if (const Json* infos = Member(targets, "targetInfos"); infos != nullptr && infos->is_array()) {
    for (const Json& info : *infos) {
      if (StringMember(info, "type") == "page")
        initial_pages_.push_back(StringMember(info, "targetId"));
    }
  }
  if (options_.headless || initial_pages_.empty())
    return;
  // On a display the first app window stays, out of sight, and opens the program's windows.
  const std::string keeper = initial_pages_.front();
  initial_pages_.clear();
  // The browser attached it for the program and holds it until the program lets it run.
  std::string session;
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, std::chrono::milliseconds(options_.answer_timeout_ms),
                           [&] { return attached_.count(keeper) != 0 || dead_; }) ||
        dead_) {
      Raise(ChromiumBrowserError(L"The browser did not open its first window"));
    }
    session = StringMember(attached_[keeper], "sessionId");
    attached_.erase(keeper);
    keeper_ = keeper;
    keeper_session_ = session;
  }
  Call("Runtime.runIfWaitingForDebugger", Json::object(), session);
  // Answered once the page is in the window: what runs there next runs in it.
  if (!options_.window_class.empty())
    Call("Page.navigate", {{"url", kKeeperPage}}, session);
  // Windows are opened only from a loaded document: earlier the browser may crash.
  Call("Runtime.evaluate",
       {{"expression",
         "new Promise(r => document.readyState === 'complete' ? r() : "
         "addEventListener('load', () => r()))"},
        {"awaitPromise", true}},
       session);
  if (const int window = WindowId(keeper); window != 0) {
    Call("Browser.setWindowBounds",
         {{"windowId", window},
          {"bounds",
           {{"left", Host::kAway}, {"top", Host::kAway}, {"width", 200}, {"height", 100}}}});
  }
  WithdrawKeeper();
}

void ChromiumBrowserRuntime::Impl::WithdrawKeeper() {
  // A window manager keeps part of every window on the screen, wherever the browser puts it:
  // the keeper leaves the desktop altogether. It is the browser's only window the user could
  // see yet; the manager may still be about to map it.
  XDesktop desktop;
  if (!desktop.Connected())
    return;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(options_.answer_timeout_ms, 10000));
  for (;;) {
    const std::vector<unsigned long> windows = desktop.MappedWindowsOf(pid_);
    for (unsigned long window : windows)
      desktop.Withdraw(window);
    if (!windows.empty() || std::chrono::steady_clock::now() > deadline)
      return;
    std::unique_lock<std::mutex> hold(lock_);
    if (changed_.wait_for(hold, std::chrono::milliseconds(20), [&] { return dead_; }))
      return;
  }
}

void ChromiumBrowserRuntime::Impl::AwaitStart() {
  std::unique_lock<std::mutex> hold(lock_);
  // Bounded: the start ends by each of its commands' time limit, or fails the runtime.
  changed_.wait(hold, [&] { return started_ || dead_; });
  if (!started_)
    Raise(ChromiumBrowserError(L"The browser is gone: " + Wide(death_)));
}

void ChromiumBrowserRuntime::Impl::WriteMessage(const std::string& text) {
  std::lock_guard<std::mutex> hold(write_lock_);
  const char* data = text.c_str();
  std::size_t left = text.size() + 1;  // with its NUL
  while (left > 0) {
    const ssize_t wrote = ::send(socket_.get(), data, left, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return;  // the reader sees the end and reports it
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

void ChromiumBrowserRuntime::Impl::ReadLoop() {
  DevToolsPipeReader reader([this](const Json& head) { return Allowance(head); });
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const StopSignal::Wait wait = stop_reading_.WaitFor(socket_.get());
    if (wait == StopSignal::Wait::kFailed) {
      Fail("poll failed");
      return;
    }
    if (wait != StopSignal::Wait::kReady)
      return;  // shutting down
    const ssize_t got = ::recv(socket_.get(), chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      Fail("the browser ended");
      return;
    }
    reader.Feed({chunk.data(), static_cast<std::size_t>(got)},
                [this, &reader](DevToolsPipeReader::Message message) {
                  largest_kept_ = reader.largest();
                  // One message never ends the runtime, whatever it holds.
                  try {
                    Dispatch(std::move(message));
                  } catch (const std::exception& error) {
                    QB_LOG(1) << L"A message from the browser was dropped, e:" << error;
                  }
                });
  }
}

// How much of a long message is kept: a request paused for the program is read whole only when
// the program's own pages may have sent it, and then only as far as the longest body they may
// send; every other request is decided from its URL and headers alone.
std::size_t ChromiumBrowserRuntime::Impl::Allowance(const Json& head) const {
  const std::string method = StringMember(head, "method");
  if (method.empty())
    return kMaxMessage;  // an answer to the program's own command
  if (method != "Fetch.requestPaused")
    return kMaxEvent;
  const Json& request = MemberOrNull(MemberOrNull(head, "params"), "request");
  if (!IsClientUrl(StringMember(request, "url")) || FromOtherOrigin(request))
    return 0;
  // The body comes twice: as text, where one byte may take six characters ("\u0000"), and in
  // base64.
  const std::size_t body = options_.max_request_body;
  return DevToolsPipeReader::kHeadSize + body * 6 + (body / 3 + 1) * 4;
}

void ChromiumBrowserRuntime::Impl::Fail(const std::string& why) {
  std::lock_guard<std::mutex> hold(lock_);
  if (dead_)
    return;
  dead_ = true;
  death_ = why;
  if (!started_) {
    if (const pid_t holder = ProfileHolder(options_.profile_folder, pid_); holder != 0) {
      death_ += "; another browser (process " + std::to_string(holder) +
                ") uses its profile folder " + options_.profile_folder.string();
    }
  }
  for (auto& [id, pending] : pending_) {
    pending->done = true;
    pending->answer = {{"error", {{"message", why}}}};
  }
  Changed();
}

void ChromiumBrowserRuntime::Impl::Dispatch(DevToolsPipeReader::Message message) {
  Json& json = message.json;
  const Json* id = Member(json, "id");
  if (id != nullptr) {
    if (!id->is_number_integer())
      return;
    const int number = id->get<int>();
    if (message.cut)  // too long to keep: whoever waits for it hears so
      json = {{"id", number}, {"error", {{"message", "the browser's answer was too long"}}}};
    std::lock_guard<std::mutex> hold(lock_);
    auto found = pending_.find(number);
    if (found == pending_.end())
      return;
    std::shared_ptr<Pending> pending = found->second;
    pending_.erase(found);
    if (pending->callback) {
      due_.push_back([callback = std::move(pending->callback), answer = std::move(json)] {
        callback(answer);
      });
    } else {
      pending->done = true;
      pending->answer = std::move(json);
    }
    Changed();
    return;
  }
  const std::string method = StringMember(json, "method");
  auto params_member = json.find("params");
  if (method.empty() || params_member == json.end() || !params_member->is_object())
    return;
  Json params = std::move(*params_member);
  if (method == "Fetch.requestPaused") {
    OnRequestPaused(std::move(params), message.cut);
    return;
  }
  if (message.cut)
    return;
  {
    // Noted here, before any request the new page makes can be served on another thread.
    std::lock_guard<std::mutex> hold(lock_);
    NoteFrames(method, params, StringMember(json, "sessionId"));
  }
  if (method == "Target.attachedToTarget") {
    OnAttached(params);
  } else {
    std::string session = StringMember(json, "sessionId");
    std::weak_ptr<Impl> self = weak_from_this();
    Post([self, method, params = std::move(params), session = std::move(session)] {
      if (std::shared_ptr<Impl> impl = self.lock())
        impl->OnEvent(method, params, session);
    });
  }
}

void ChromiumBrowserRuntime::Impl::NoteFrames(const std::string& method, const Json& params,
                                              const std::string& session) {
  // A page that makes more frames than the bound goes without.
  auto note = [&](std::map<std::string, std::string>& map, const std::string& key,
                  const std::string& value) {
    if (key.empty())
      return;
    if (map.size() < options_.max_frames || map.count(key) != 0)
      map[key] = value;
  };
  if (method == "Page.frameNavigated") {
    const Json& frame = MemberOrNull(params, "frame");
    const std::string id = StringMember(frame, "id");
    ForgetFrames(id, false);
    note(frame_origins_, id, StringMember(frame, "securityOrigin"));
    note(frame_sessions_, id, session);
    if (const std::string parent = StringMember(frame, "parentId"); !parent.empty())
      note(frame_parents_, id, parent);
    NoteFrame(frame);
  } else if (method == "Page.frameAttached") {
    const std::string id = StringMember(params, "frameId");
    note(frame_sessions_, id, session);
    if (const std::string parent = StringMember(params, "parentFrameId"); !parent.empty())
      note(frame_parents_, id, parent);
  } else if (method == "Page.frameDetached") {
    ForgetFrames(StringMember(params, "frameId"), true);
  }
}

void ChromiumBrowserRuntime::Impl::ForgetFrames(const std::string& root, bool itself) {
  const auto inside = [&](const auto& frame) { return frame.second == root; };
  if (!itself && std::ranges::none_of(frame_parents_, inside))
    return;  // the common case: a frame's first document
  std::multimap<std::string, std::string> children;
  for (const auto& [id, parent] : frame_parents_)
    children.emplace(parent, id);
  std::vector<std::string> gone{root};
  std::set<std::string> seen{root};
  for (std::size_t i = 0; i < gone.size(); ++i) {
    const auto [first, last] = children.equal_range(gone[i]);
    for (auto child = first; child != last; ++child) {
      if (seen.insert(child->second).second)
        gone.push_back(child->second);
    }
  }
  for (std::size_t i = itself ? 0 : 1; i < gone.size(); ++i) {
    frame_origins_.erase(gone[i]);
    frame_sessions_.erase(gone[i]);
    frame_parents_.erase(gone[i]);
    client_subframes_.erase(gone[i]);
    documents_.erase(gone[i]);
  }
}

Json ChromiumBrowserRuntime::Impl::Call(const std::string& method, Json params,
                                        const std::string& session) {
  auto pending = std::make_shared<Pending>();
  Json message = {{"id", 0}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty())
    message["sessionId"] = session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (dead_)
      Raise(ChromiumBrowserError(L"The browser is gone: " + Wide(death_)));
    message["id"] = next_id_;
    pending_[next_id_++] = pending;
  }
  WriteMessage(message.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait_for(hold, std::chrono::milliseconds(options_.answer_timeout_ms),
                         [&] { return pending->done; })) {
    pending_.erase(message["id"].get<int>());
    Raise(ChromiumBrowserError(L"The browser did not answer " + Wide(method)));
  }
  const Json* error = Member(pending->answer, "error");
  if (error != nullptr) {
    Raise(ChromiumBrowserError(Wide(method + " failed: " + StringMember(*error, "message"))));
  }
  const Json* result = Member(pending->answer, "result");
  return result != nullptr ? *result : Json::object();
}

void ChromiumBrowserRuntime::Impl::Send(const std::string& method, Json params,
                                        const std::string& session,
                                        std::function<void(const Json&)> done) {
  const int id = Expect(std::move(done));
  if (id == 0)
    return;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty())
    message["sessionId"] = session;
  WriteMessage(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

int ChromiumBrowserRuntime::Impl::Expect(std::function<void(const Json&)> done) {
  std::lock_guard<std::mutex> hold(lock_);
  if (dead_)
    return 0;
  auto pending = std::make_shared<Pending>();
  pending->callback = done ? std::move(done) : [](const Json&) {};
  pending_[next_id_] = std::move(pending);
  return next_id_++;
}

void ChromiumBrowserRuntime::Impl::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> hold(lock_);
  due_.push_back(std::move(task));
  Changed();
}

void ChromiumBrowserRuntime::Impl::Changed() {
  changed_.notify_all();
  if (!due_.empty() || (dead_ && !death_reported_)) {
    const std::uint64_t one = 1;
    // A full counter (never, at one a change) or a closed descriptor leaves it readable anyway.
    [[maybe_unused]] const ssize_t wrote = ::write(wake_.get(), &one, sizeof one);
  }
}

void ChromiumBrowserRuntime::Impl::WaitForWork(int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                    [&] { return !due_.empty() || (dead_ && !death_reported_); });
}

void ChromiumBrowserRuntime::Impl::RunDue() {
  std::deque<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Taken back before the work is: what arrives from now on signals again.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &count, sizeof count);
    due.swap(due_);
  }
  for (std::function<void()>& task : due) {
    try {
      task();
    } catch (const ChromiumBrowserError&) {
      throw;
    } catch (const std::exception& error) {
      QB_LOG(1) << L"Browser callback failed, e:" << error;
    }
  }
  RaiseIfDead();
}

void ChromiumBrowserRuntime::Impl::RaiseIfDead() {
  std::string why;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!dead_ || death_reported_ || stopped_)
      return;
    death_reported_ = true;
    why = death_;
  }
  // The pages are gone with the browser.
  std::map<std::string, std::shared_ptr<Host>> hosts;
  hosts.swap(hosts_);
  for (auto& [target, host] : hosts)
    host->Closed();
  Raise(ChromiumBrowserError(L"The browser stopped: " + Wide(why)));
}

void ChromiumBrowserRuntime::Impl::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_)
      return;
    stopped_ = true;
  }
  std::map<std::string, std::shared_ptr<Host>> hosts;
  hosts.swap(hosts_);
  for (auto& [target, host] : hosts)
    host->Closed();
  if (pid_ > 0) {
    // A polite close first, and time to end in order: the browser ends its pipe before it has
    // cleaned up (its profile and its folder in the temporary folder), so it is its process that
    // is waited for. Only one that does not end in time is killed.
    Send("Browser.close", Json::object());
    int status = 0;
    if (!WaitForChildFor(pid_, status, std::chrono::milliseconds(options_.answer_timeout_ms))) {
      QB_LOG(1) << L"The browser did not end in time; it is killed.";
      ::kill(pid_, SIGKILL);
      WaitForChild(pid_, status);
    }
    std::lock_guard<std::mutex> hold(lock_);  // the reader's Fail looks at it
    pid_ = 0;
  }
  stop_reading_.Set();
  reader_.Join();
  Fail("the runtime was shut down");
  starter_.Join();
  std::vector<std::unique_ptr<Thread>> workers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    workers.swap(workers_);
    queued_.clear();
    due_.clear();
    queue_changed_.notify_all();
  }
  for (const std::unique_ptr<Thread>& worker : workers)
    worker->Join();
}

}  // namespace Quillbeacon::Platform
