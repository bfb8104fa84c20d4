/*
 * An in-process model of Win32 windowing: window classes, windows, one message queue per thread,
 * posted and sent messages, timers, descriptor watches and registered message numbers, all under
 * one lock in `State`. A window belongs to the queue of the thread that made it, and a thread's
 * queue is made on first use and closed when the thread ends. PostMessageW appends to the owner's
 * queue; a send from another thread queues a pointer to the sender's own record and waits, serving
 * sends to its own thread meanwhile. GetMessageW and PeekMessageW run the watches, answer sends,
 * then hand out posted messages, WM_QUIT, WM_PAINT and timers in that order. Shape, visibility and
 * paint state live in the window tree, which the hooks here keep in step; handles of other
 * processes go to the cross-process layer.
 */
#include "Platform/Windowing/Windowing.h"

#include "Platform/Windowing/CrossProcess.h"
#include "Platform/Windowing/WindowTree.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "LibCommon/Clock.h"
#include "LibCommon/Text.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Declared ahead because WindowObject holds a shared pointer to it.
struct ThreadQueue;

// A message sent from another thread, answered by the owner thread.
struct SentMessage {
  // The record lives on the sending thread's stack in SendLocal; the owner's queue holds only its
  // address and drops it before `done` is set.
  MSG message;
  const std::function<bool()>* take = nullptr;  // asked on the owner thread before the procedure
  // `result` and `taken` are meaningful only once `done`; a send ended by a closing queue or a
  // destroyed window is done but not taken, and answers 0.
  LRESULT result = 0;
  bool taken = false;
  bool done = false;
};

// `due` is re-armed from the time the timer is handed out, so ticks missed while the loop was busy
// become one WM_TIMER.
struct Timer {
  std::chrono::milliseconds interval;
  SteadyTime due;
};

// A descriptor watch of one thread, run by that thread's message loop.
struct Watch {
  // From the process-wide `next_watch`, which starts at 1, so 0 can mean failure.
  UINT_PTR id = 0;
  int fd = -1;
  short events = 0;
  // When this time passes the function runs with no events; it is not moved here, so it keeps
  // running on every pass until changed.
  SteadyTime due;
  // Shared so a call can keep its copy after the watch is ended and erased.
  std::shared_ptr<DescriptorFunction> function;
  // Set while the function runs, so a message loop nested inside it skips this watch.
  bool running = false;
  // Checked after the lock is retaken, since an earlier function may have ended this watch.
  bool ended = false;
};

}  // namespace

// The handle is this record's address, which is why its tree entry is removed before the record is
// freed.
struct WindowObject {
  std::wstring class_name;
  std::wstring title;
  DWORD style = 0;
  DWORD thread_id = 0;
  WindowProcedure procedure;
  // Shared with the owning thread, so posts and sends can reach a queue even as its thread ends.
  std::shared_ptr<ThreadQueue> queue;
  std::map<UINT_PTR, Timer> timers;
  // False from the moment destruction is settled until the record is erased; Live rejects it.
  bool alive = true;
};

namespace {

struct ThreadQueue {
  DWORD thread_id = 0;
  std::deque<MSG> posted;
  std::deque<SentMessage*> sent;
  // Handed out only once `posted` is empty; repeated PostQuitMessage calls merge into one WM_QUIT
  // with the last code.
  bool quit = false;
  int quit_code = 0;
  // Set when the thread ends: posts then fail and sends answer 0.
  bool closed = false;
  std::vector<std::shared_ptr<Watch>> watches;
  // Made with the thread's first watch: while the thread sleeps in poll(2), what other threads
  // queue for it writes here.
  FileDescriptor wake;
};

// One lock and one condition for every queue: the program has a handful of threads, and one
// lock keeps sends between threads simple to reason about.
struct State {
  std::mutex lock;
  std::condition_variable changed;
  // The style is kept, but only membership is checked here.
  std::map<std::wstring, DWORD> classes;               // folded name -> style
  std::vector<std::unique_ptr<WindowObject>> windows;  // creation order; dead ones removed
  std::map<std::wstring, UINT> registered;             // folded name -> number
  std::map<UINT, std::wstring> registered_names;       // number -> name as first given
  // Numbers go up by one from here for each new folded name.
  UINT next_registered = 0xC000;
  UINT_PTR next_watch = 1;
};

State& GetState() {
  static auto* state = new State;  // never destroyed: threads may use it during exit
  return *state;
}

// Who hears of top-level windows that come and go.
struct WindowListeners {
  std::mutex lock;
  // Shared so a copy taken under the lock stays callable after the watch is erased.
  std::map<UINT_PTR, std::shared_ptr<const WindowListFunction>> functions;
  UINT_PTR next = 1;
};

WindowListeners& GetWindowListeners() {
  static auto* listeners = new WindowListeners;  // never destroyed, as the state
  return *listeners;
}

// Copies the listeners under their lock and calls them without it, so a listener may create
// windows or watch and unwatch without deadlock; they run in order of their ids.
void AnnounceWindow(HWND window, bool created) {
  std::vector<std::shared_ptr<const WindowListFunction>> functions;
  {
    WindowListeners& listeners = GetWindowListeners();
    std::lock_guard lock(listeners.lock);
    for (const auto& [id, function] : listeners.functions)
      functions.push_back(function);
  }
  for (const auto& function : functions)
    (*function)(window, created);
}

// Null is taken as an empty name.
std::wstring Fold(const wchar_t* text) {
  return ToLower(text == nullptr ? L"" : text);
}

// The calling thread's queue, made on first use and closed when the thread ends.
class QueueHolder {
 public:
  // Runs at the end of a thread that used the layer: its windows die without WM_DESTROY, its
  // pending sends answer 0, its watches end. Hooks and listeners are called only after the lock is
  // released.
  ~QueueHolder() {
    // A thread that never touched the layer has no queue to close.
    if (!queue_)
      return;
    State& state = GetState();
    std::vector<HWND> ended;
    std::vector<HWND> top_level;
    {
      std::lock_guard lock(state.lock);
      queue_->closed = true;
      for (auto& watch : queue_->watches)
        watch->ended = true;
      queue_->watches.clear();
      for (SentMessage* sent : queue_->sent)
        sent->done = true;  // answered 0
      queue_->sent.clear();
      for (auto& window : state.windows) {
        if (window->queue == queue_) {
          window->alive = false;
          if (GetParent(window.get()) == nullptr)
            top_level.push_back(window.get());
          detail::RemoveTreeWindow(window.get());  // before a new window can take its address
          ended.push_back(window.get());
        }
      }
      // Erased after the loop, as erasing inside the range-for would invalidate it.
      std::erase_if(state.windows, [](const auto& window) { return !window->alive; });
      state.changed.notify_all();
    }
    for (HWND window : ended)
      detail::OnWindowDestroyed(window);
    for (HWND window : top_level)
      AnnounceWindow(window, false);
  }
  // Only the owning thread calls this, so making the queue needs no lock.
  const std::shared_ptr<ThreadQueue>& Get() {
    if (!queue_) {
      queue_ = std::make_shared<ThreadQueue>();
      queue_->thread_id = GetCurrentThreadId();
    }
    return queue_;
  }

 private:
  std::shared_ptr<ThreadQueue> queue_;
};

// Its destructor is what closes the thread's queue.
thread_local QueueHolder current_queue;

// Something was queued for the thread: a thread asleep in poll(2) wakes up (one asleep on the
// condition is notified by the caller). Caller holds the lock.
void Wake(ThreadQueue& queue) {
  // Only threads that have watched a descriptor have a wake descriptor; the others sleep on the
  // condition.
  if (!queue.wake)
    return;
  // An eventfd takes an 8-byte count; each write adds one.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(queue.wake.get(), &one, sizeof one);
}

// Polls the thread's watched descriptors until one is ready or `until` comes (a time past:
// only looks), then calls the functions of the watches that are ready or due. Caller holds
// `lock`; it is released while polling and while each function runs.
void ServeDescriptors(ThreadQueue& queue, std::unique_lock<std::mutex>& lock, SteadyTime until) {
  // Slot 0 of `descriptors` is the wake descriptor, so watch i is slot i + 1.
  std::vector<std::shared_ptr<Watch>> watches;
  std::vector<pollfd> descriptors{{queue.wake.get(), POLLIN, 0}};
  for (const auto& watch : queue.watches) {
    if (watch->running)
      continue;
    watches.push_back(watch);
    descriptors.push_back({watch->fd, watch->events, 0});
    // A watch's due time pulls the poll deadline earlier so it wakes in time.
    until = std::min(until, watch->due);
  }
  // Nothing to watch and only a look: no poll. With no watches but a later `until`, the wake
  // descriptor alone is polled, which is how GetMessageW sleeps on such a thread.
  if (watches.empty() && until == SteadyTime())
    return;
  // Released so other threads can queue and write the wake descriptor while this one waits.
  lock.unlock();
  if (GetClock().Poll(descriptors.data(), descriptors.size(), until) < 0) {
    for (pollfd& descriptor : descriptors)
      descriptor.revents = 0;  // EINTR: only the times are looked at
  }
  // Reads the count back to zero so the next poll does not return at once.
  if (descriptors[0].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(queue.wake.get(), &count, sizeof count);
  }
  const SteadyTime now = GetClock().SteadyNow();
  lock.lock();
  for (std::size_t i = 0; i < watches.size(); ++i) {
    Watch& watch = *watches[i];
    const short ready = descriptors[i + 1].revents;
    // A function that ran before may have ended or changed this watch.
    if (watch.ended || watch.running || (ready == 0 && watch.due > now))
      continue;
    // Marked before unlocking so a nested loop inside the function will not call it again.
    watch.running = true;
    const auto function = watch.function;
    lock.unlock();
    // On a throw the lock is retaken and `running` cleared before rethrowing, so the caller's
    // unique_lock owns the lock as it expects.
    try {
      (*function)(ready);
    } catch (...) {
      lock.lock();
      watch.running = false;
      throw;
    }
    lock.lock();
    watch.running = false;
  }
}

// The window record when the handle names a live window. Caller holds the lock.
WindowObject* Live(State& state, HWND window) {
  for (auto& candidate : state.windows) {
    if (candidate.get() == window && candidate->alive)
      return candidate.get();
  }
  return nullptr;
}

// Copies the procedure under the lock and calls it without, so procedures may call back into this
// layer; a gone window answers 0 without a call, and one with no procedure gets DefWindowProcW.
LRESULT CallProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowProcedure procedure;
  {
    State& state = GetState();
    std::lock_guard lock(state.lock);
    WindowObject* object = Live(state, window);
    if (object == nullptr)
      return 0;
    procedure = object->procedure;
  }
  return procedure ? procedure(window, message, wParam, lParam)
                   : DefWindowProcW(window, message, wParam, lParam);
}

// Handles the messages other threads have sent to this one. Caller holds `lock`; it is
// released while each procedure runs.
void ServeSentMessages(State& state, ThreadQueue& queue, std::unique_lock<std::mutex>& lock) {
  while (!queue.sent.empty()) {
    SentMessage* sent = queue.sent.front();
    queue.sent.pop_front();
    lock.unlock();
    LRESULT result = 0;
    bool taken = false;
    try {
      taken = sent->take == nullptr || (*sent->take)();
      if (taken) {
        result = CallProcedure(sent->message.hwnd, sent->message.message, sent->message.wParam,
                               sent->message.lParam);
      }
    } catch (...) {
      lock.lock();
      sent->done = true;
      state.changed.notify_all();
      throw;
    }
    lock.lock();
    sent->result = result;
    sent->taken = taken;
    sent->done = true;
    state.changed.notify_all();
  }
}

// Takes the next message of the queue, or nothing; the earliest due timer otherwise tells when
// to look again. Caller holds the lock.
bool TakeMessage(State& state, ThreadQueue& queue, MSG* message, SteadyTime& next_due) {
  if (!queue.posted.empty()) {
    *message = queue.posted.front();
    queue.posted.pop_front();
    return true;
  }
  if (queue.quit) {
    queue.quit = false;
    *message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quit_code), 0};
    return true;
  }
  if (HWND window = detail::TakeWindowToPaint(queue.thread_id)) {
    *message = MSG{window, WM_PAINT, 0, 0};
    return true;
  }
  // Example: a 100 ms timer due at 1000 ms and taken at 1350 ms is next due at 1450 ms; the missed
  // ticks are not made up. Windows go in creation order, timers in id order.
  const SteadyTime now = GetClock().SteadyNow();
  next_due = SteadyTime::max();
  for (auto& window : state.windows) {
    if (!window->alive || window->queue.get() != &queue)
      continue;
    for (auto& [id, timer] : window->timers) {
      if (timer.due <= now) {
        timer.due = now + timer.interval;
        *message = MSG{window.get(), WM_TIMER, id, 0};
        return true;
      }
      next_due = std::min(next_due, timer.due);
    }
  }
  return false;
}

}  // namespace

// Names compare without regard to case; a second registration fails, and classes are never
// removed.
bool RegisterClassW(const wchar_t* class_name, DWORD class_style) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  if (!state.classes.emplace(Fold(class_name), class_style).second) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return false;
  }
  return true;
}

// Makes the window with an empty rectangle at (0, 0).
HWND CreateWindowExW(DWORD ex_style, const wchar_t* class_name, const wchar_t* title, DWORD style,
                     HWND parent, WindowProcedure procedure) {
  return CreateWindowExW(ex_style, class_name, title, style, 0, 0, 0, 0, parent,
                         std::move(procedure));
}

// `ex_style` is ignored. A parent must be live and belong to the calling thread's queue.
HWND CreateWindowExW(DWORD /*ex_style*/, const wchar_t* class_name, const wchar_t* title,
                     DWORD style, int x, int y, int width, int height, HWND parent,
                     WindowProcedure procedure) {
  const auto& queue = current_queue.Get();
  HWND window = nullptr;
  {
    State& state = GetState();
    std::lock_guard lock(state.lock);
    if (!state.classes.count(Fold(class_name))) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    if (parent != nullptr) {
      const WindowObject* parent_object = Live(state, parent);
      if (parent_object == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      if (parent_object->queue != queue) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      }
    }
    auto object = std::make_unique<WindowObject>();
    // Kept as given, not folded: GetClassName answers this spelling.
    object->class_name = class_name;
    object->title = title ? title : L"";
    object->style = style;
    object->thread_id = queue->thread_id;
    object->procedure = std::move(procedure);
    object->queue = queue;
    window = object.get();
    // A popup or captioned window's "parent" is its owner, as on Windows; the model takes any
    // other window with a parent for a child, WS_CHILD or not.
    const bool child = (style & WS_CHILD) != 0 || (style & (WS_POPUP | WS_CAPTION)) == 0;
    detail::AddTreeWindow(window, child ? parent : nullptr, child ? nullptr : parent,
                          queue->thread_id, object->class_name, object->title, style,
                          RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)});
    state.windows.push_back(std::move(object));
  }
  // Sent with no lock held; its answer is ignored. The procedure may destroy the window, so the
  // created hook and the announcement wait on IsWindow, though the handle is answered either way.
  CallProcedure(window, WM_CREATE, 0, 0);
  if (IsWindow(window)) {
    detail::OnWindowCreated(window, class_name);
    if (GetParent(window) == nullptr)
      AnnounceWindow(window, true);
  }
  return window;
}

// Only the owning thread may destroy a window. A parent gets WM_DESTROY before its children, and
// WM_NCDESTROY after them.
bool DestroyWindow(HWND window) {
  State& state = GetState();
  {
    std::lock_guard lock(state.lock);
    WindowObject* object = Live(state, window);
    if (object == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    if (object->thread_id != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  // Decided first, while the tree still knows the parent.
  const bool top_level = GetParent(window) == nullptr;
  CallProcedure(window, WM_DESTROY, 0, 0);
  for (HWND child : detail::TreeChildren(window))
    DestroyWindow(child);
  CallProcedure(window, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard lock(state.lock);
    WindowObject* object = Live(state, window);
    // A procedure or a nested call may already have destroyed it.
    if (object == nullptr)
      return true;
    object->alive = false;
    // Posted messages to the window are dropped, and sends to it are marked done, so their senders
    // return 0.
    std::erase_if(object->queue->posted, [&](const MSG& m) { return m.hwnd == window; });
    for (SentMessage* sent : object->queue->sent) {
      if (sent->message.hwnd == window)
        sent->done = true;
    }
    std::erase_if(object->queue->sent, [&](SentMessage* s) { return s->message.hwnd == window; });
    detail::RemoveTreeWindow(window);  // before a new window can take its address
    std::erase_if(state.windows, [&](const auto& w) { return w.get() == window; });
    state.changed.notify_all();
  }
  // After the pending sends are answered: the listener may be waiting on one of them.
  detail::OnWindowDestroyed(window);
  if (top_level)
    AnnounceWindow(window, false);
  return true;
}

// Ids count up from 1 under the listeners' lock.
UINT_PTR WatchWindowList(WindowListFunction function) {
  WindowListeners& listeners = GetWindowListeners();
  std::lock_guard lock(listeners.lock);
  const UINT_PTR id = listeners.next++;
  listeners.functions.emplace(id, std::make_shared<const WindowListFunction>(std::move(function)));
  return id;
}

bool UnwatchWindowList(UINT_PTR watch) {
  WindowListeners& listeners = GetWindowListeners();
  std::lock_guard lock(listeners.lock);
  return listeners.functions.erase(watch) != 0;
}

// The text is copied before locking; null becomes empty.
bool SetWindowTextW(HWND window, const wchar_t* text) {
  const std::wstring title = text != nullptr ? text : L"";
  {
    State& state = GetState();
    std::lock_guard lock(state.lock);
    WindowObject* object = Live(state, window);
    if (object == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    object->title = title;
  }
  detail::SetTreeWindowTitle(window, title);
  return true;
}

// An empty title for a gone window, without setting an error, unlike GetClassName.
std::wstring GetWindowTextW(HWND window) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  const WindowObject* object = Live(state, window);
  return object != nullptr ? object->title : std::wstring();
}

bool IsWindow(HWND window) {
  if (detail::IsRemoteWindow(window))
    return detail::IsRemoteWindowAlive(window);
  State& state = GetState();
  std::lock_guard lock(state.lock);
  return Live(state, window) != nullptr;
}

DWORD GetWindowThreadId(HWND window) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  WindowObject* object = Live(state, window);
  return object ? object->thread_id : 0;
}

// WS_VISIBLE and WS_MINIMIZE come from the tree, where ShowWindow changes them; the other bits are
// as created. A window made with WS_VISIBLE and hidden with SW_HIDE loses that bit here.
DWORD GetWindowStyle(HWND window) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  WindowObject* object = Live(state, window);
  if (object == nullptr)
    return 0;
  return (object->style & ~(WS_VISIBLE | WS_MINIMIZE)) |
         (detail::IsTreeWindowShown(window) ? WS_VISIBLE : 0) |
         (detail::IsTreeWindowMinimized(window) ? WS_MINIMIZE : 0);
}

std::wstring GetClassName(HWND window) {
  if (detail::IsRemoteWindow(window))
    return detail::RemoteClassName(window);
  State& state = GetState();
  std::lock_guard lock(state.lock);
  WindowObject* object = Live(state, window);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return {};
  }
  return object->class_name;
}

namespace {

// The first live window in creation order whose class matches without regard to case; the title,
// when given, must match exactly.
HWND FindLocal(const wchar_t* class_name, const wchar_t* title) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  const std::wstring folded = Fold(class_name);
  for (auto& window : state.windows) {
    if (!window->alive || ToLower(window->class_name) != folded)
      continue;
    if (title != nullptr && window->title != title)
      continue;
    return window.get();
  }
  return nullptr;
}

}  // namespace

HWND detail::FindLocalWindow(const wchar_t* class_name) {
  return FindLocal(class_name, nullptr);
}

// Windows of other processes are searched only when no title is given.
HWND FindWindowW(const wchar_t* class_name, const wchar_t* title) {
  if (HWND window = FindLocal(class_name, title))
    return window;
  return title == nullptr ? detail::FindRemoteWindow(class_name) : nullptr;
}

// Fails too for a queue whose thread has ended. The owner is woken both ways: on the condition and
// through its wake descriptor.
bool PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  WindowObject* object = Live(state, window);
  if (object == nullptr || object->queue->closed) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  object->queue->posted.push_back(MSG{window, message, wParam, lParam});
  state.changed.notify_all();
  Wake(*object->queue);
  return true;
}

namespace {

// On the owner's thread the procedure is called at once with no queueing. Otherwise this thread
// waits, answering sends to itself meanwhile, so when A sends to B and B's procedure sends back to
// A, A answers it and both go on.
LRESULT SendLocal(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                  const std::function<bool()>* take, bool& taken) {
  taken = false;
  State& state = GetState();
  const auto& own = current_queue.Get();
  std::unique_lock lock(state.lock);
  WindowObject* object = Live(state, window);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (object->queue == own) {
    lock.unlock();
    if (take != nullptr && !(*take)())
      return 0;
    taken = true;
    return CallProcedure(window, message, wParam, lParam);
  }
  // A closed queue answers 0, not taken, without an error.
  if (object->queue->closed)
    return 0;
  SentMessage sent{MSG{window, message, wParam, lParam}, take};
  object->queue->sent.push_back(&sent);
  state.changed.notify_all();
  Wake(*object->queue);
  while (!sent.done) {
    ServeSentMessages(state, *own, lock);
    // Rechecked because the served procedures ran unlocked: the answer may have come and its
    // notify been missed, and waiting now could last for ever.
    if (!sent.done)
      state.changed.wait(lock);
  }
  taken = sent.taken;
  return sent.result;
}

}  // namespace

// Windows of other processes go through the cross-process layer with its fixed timeout; a failed
// send there answers 0.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (detail::IsRemoteWindow(window)) {
    LRESULT result = 0;
    detail::SendToRemoteWindow(window, message, wParam, lParam, kCrossProcessSendTimeout, result);
    return result;
  }
  bool taken = false;
  return SendLocal(window, message, wParam, lParam, nullptr, taken);
}

// `take` is asked on the owning thread just before the procedure would run; `taken` reports
// whether it did.
LRESULT detail::SendMessageWhenTaken(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                     const std::function<bool()>& take, bool& taken) {
  return SendLocal(window, message, wParam, lParam, &take, taken);
}

// `flags` is ignored, and locally the timeout is not applied: the call waits for the answer. It
// answers 1 when the send went through.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT /*flags*/,
                            UINT milliseconds, LRESULT* result) {
  LRESULT answer = 0;
  if (detail::IsRemoteWindow(window)) {
    if (!detail::SendToRemoteWindow(window, message, wParam, lParam,
                                    std::chrono::milliseconds(milliseconds), answer)) {
      return 0;
    }
  } else {
    if (!IsWindow(window)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    answer = SendMessageW(window, message, wParam, lParam);
  }
  if (result != nullptr)
    *result = answer;
  return 1;
}

// The caller's own queue, so there is no sleeper to wake.
void PostQuitMessage(int exit_code) {
  const auto& queue = current_queue.Get();
  State& state = GetState();
  std::lock_guard lock(state.lock);
  queue->quit = true;
  queue->quit_code = exit_code;
  state.changed.notify_all();
}

// Answers false only for WM_QUIT. Each pass looks at descriptors without waiting, answers sends,
// then takes a message or sleeps.
bool GetMessageW(MSG* message) {
  State& state = GetState();
  const auto& queue = current_queue.Get();
  std::unique_lock lock(state.lock);
  for (;;) {
    ServeDescriptors(*queue, lock, SteadyTime());
    ServeSentMessages(state, *queue, lock);
    SteadyTime next_due;
    if (TakeMessage(state, *queue, message, next_due))
      return message->message != WM_QUIT;
    // Asleep until something arrives or the next timer is due. Timers follow the process
    // clock, so the clock does the waiting: a test's clock wakes the loop when it is moved.
    if (queue->wake) {
      // With no timer due, `next_due` is the largest time, so the thread sleeps in poll until a
      // watch fires or another thread writes the wake descriptor.
      ServeDescriptors(*queue, lock, next_due);
    } else if (next_due == SteadyTime::max()) {
      state.changed.wait(lock);
    } else {
      GetClock().WaitUntil(state.changed, lock, next_due);
    }
  }
}

// Never waits, and always removes the message it answers; unlike GetMessageW it answers true for
// WM_QUIT as well.
bool PeekMessageW(MSG* message) {
  State& state = GetState();
  const auto& queue = current_queue.Get();
  std::unique_lock lock(state.lock);
  ServeDescriptors(*queue, lock, SteadyTime());
  ServeSentMessages(state, *queue, lock);
  SteadyTime next_due;
  return TakeMessage(state, *queue, message, next_due);
}

// Messages with no window, WM_QUIT among them, are not dispatched.
LRESULT DispatchMessageW(const MSG* message) {
  if (message == nullptr || message->hwnd == nullptr)
    return 0;
  return CallProcedure(message->hwnd, message->message, message->wParam, message->lParam);
}

// Only WM_CLOSE has an effect; from another thread DestroyWindow fails with access denied.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE)
    DestroyWindow(window);
  return 0;
}

// The interval is at least 10 ms: SetTimer(w, 7, 0) first fires 10 ms on. The same id replaces and
// restarts the timer. The owner is woken so its sleep recomputes the next due time.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  WindowObject* object = Live(state, window);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const auto interval = std::chrono::milliseconds(std::max<UINT>(milliseconds, 10));
  object->timers[id] = Timer{interval, GetClock().SteadyNow() + interval};
  state.changed.notify_all();
  Wake(*object->queue);
  return id;
}

// An unknown window and an unknown id both fail with ERROR_INVALID_PARAMETER.
bool KillTimer(HWND window, UINT_PTR id) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  WindowObject* object = Live(state, window);
  if (object == nullptr || object->timers.erase(id) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Names match without regard to case: "Foo" and then "FOO" both answer 0xC000, and a later "Bar"
// 0xC001; the first spelling is kept for RegisteredMessageName.
UINT RegisterWindowMessageW(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& state = GetState();
  std::lock_guard lock(state.lock);
  auto [entry, added] = state.registered.emplace(Fold(name), state.next_registered);
  if (added)
    state.registered_names.emplace(state.next_registered++, name);
  return entry->second;
}

// The first watch of a thread makes its wake descriptor; from then on its GetMessageW sleeps in
// poll. The function runs on this thread inside GetMessageW or PeekMessageW.
UINT_PTR WatchDescriptor(int fd, short events, WatchTime due, DescriptorFunction function) {
  const auto& queue = current_queue.Get();
  State& state = GetState();
  std::lock_guard lock(state.lock);
  if (!queue->wake) {
    queue->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!queue->wake) {
      SetLastErrorFromErrno(errno);
      return 0;
    }
  }
  auto watch = std::make_shared<Watch>();
  watch->id = state.next_watch++;
  watch->fd = fd;
  watch->events = events;
  watch->due = due;
  watch->function = std::make_shared<DescriptorFunction>(std::move(function));
  queue->watches.push_back(watch);
  return watch->id;
}

namespace {

// The calling thread's watch, or null with ERROR_INVALID_PARAMETER. Caller holds the lock.
Watch* FindWatch(ThreadQueue& queue, UINT_PTR id) {
  for (const auto& watch : queue.watches) {
    if (watch->id == id)
      return watch.get();
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

}  // namespace

// Takes effect at the next poll of this thread's loop.
bool ChangeDescriptorWatch(UINT_PTR id, short events, WatchTime due) {
  const auto& queue = current_queue.Get();
  State& state = GetState();
  std::lock_guard lock(state.lock);
  Watch* watch = FindWatch(*queue, id);
  if (watch == nullptr)
    return false;
  watch->events = events;
  watch->due = due;
  return true;
}

// `ended` makes a pass that already copied the watch skip it; a call already running finishes.
bool UnwatchDescriptor(UINT_PTR id) {
  const auto& queue = current_queue.Get();
  State& state = GetState();
  std::lock_guard lock(state.lock);
  Watch* watch = FindWatch(*queue, id);
  if (watch == nullptr)
    return false;
  watch->ended = true;
  std::erase_if(queue->watches, [&](const auto& candidate) { return candidate.get() == watch; });
  return true;
}

// Looks a name up without registering it; 0 for one never registered.
UINT detail::FindRegisteredMessage(const wchar_t* name) {
  if (name == nullptr || *name == L'\0')
    return 0;
  State& state = GetState();
  std::lock_guard lock(state.lock);
  auto entry = state.registered.find(Fold(name));
  return entry == state.registered.end() ? 0 : entry->second;
}

std::wstring detail::RegisteredMessageName(UINT message) {
  State& state = GetState();
  std::lock_guard lock(state.lock);
  auto entry = state.registered_names.find(message);
  return entry == state.registered_names.end() ? std::wstring() : entry->second;
}

}  // namespace Quillbeacon::Platform
