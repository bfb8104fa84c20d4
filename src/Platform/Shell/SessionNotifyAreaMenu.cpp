#include "Platform/Shell/SessionNotifyAreaState.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <variant>

#include "LibCommon/DebugLog.h"

namespace Quillbeacon::Platform {

using namespace detail;

namespace detail {

using State = SessionNotifyArea::State;

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", State::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("TextDirection", "s", State::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("Status", "s", State::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "as", State::MenuProperty, 0, 0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", State::OnGetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", State::OnGetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", State::OnGetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", State::OnEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", State::OnEventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", State::OnAboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", State::OnAboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

}  // namespace detail

namespace {

// Property names a host asks for, each once and in order, however often it names them.
std::vector<std::string> TakeNames(char** list) {
  std::vector<std::string> names = TakeStrings(list);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Windows' menu text as a dbusmenu label: "&x" marks the mnemonic, written "_x" there; what
// follows a tab is the shortcut's text, which has no place in a label.
std::string MenuLabel(const std::wstring& text) {
  std::wstring label;
  for (std::size_t i = 0; i < text.size() && text[i] != L'\t'; ++i) {
    if (text[i] == L'&' && i + 1 < text.size()) {
      ++i;
      label += text[i] == L'&' ? L"&" : std::wstring(L"_") + text[i];
    } else if (text[i] == L'_') {
      label += L"__";
    } else {
      label += text[i];
    }
  }
  return ToUtf8Lenient(label);
}

MenuNode Snapshot(HMENU menu, std::set<std::int32_t>& used, std::int32_t& next_id) {
  MenuNode node;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    MenuNode& child = node.children.emplace_back();
    const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    child.separator = (state & MF_SEPARATOR) != 0;
    child.enabled = (state & (MF_GRAYED | MF_DISABLED)) == 0;
    if (!child.separator)
      child.label = MenuLabel(GetMenuStringW(menu, static_cast<UINT>(i), MF_BYPOSITION));
    if (const HMENU submenu = GetSubMenu(menu, i))
      child.children = Snapshot(submenu, used, next_id).children;
    else if (!child.separator)
      child.command = GetMenuItemID(menu, i);
    const auto command = static_cast<std::int32_t>(child.command);
    child.id = child.command > 0 && command < kFirstMenuId && used.insert(command).second
                   ? command
                   : next_id++;
  }
  return node;
}

const MenuNode* FindNode(const MenuNode& node, std::int32_t id) {
  if (node.id == id)
    return &node;
  for (const MenuNode& child : node.children) {
    if (const MenuNode* found = FindNode(child, id))
      return found;
  }
  return nullptr;
}

bool Choosable(HMENU popup, UINT command) {
  const UINT state = GetMenuState(popup, command, MF_BYCOMMAND);
  return state != kNoMenuItem && (state & (MF_GRAYED | MF_DISABLED | MF_POPUP | MF_SEPARATOR)) == 0;
}

using MenuValue = std::variant<std::string, bool>;

// A node's dbusmenu properties; those left out have their default values.
std::vector<std::pair<std::string, MenuValue>> NodeProperties(const MenuNode& node) {
  std::vector<std::pair<std::string, MenuValue>> properties;
  if (node.separator)
    properties.emplace_back("type", "separator");
  else if (node.id != 0)
    properties.emplace_back("label", node.label);
  if (!node.enabled)
    properties.emplace_back("enabled", false);
  if (node.id == 0 || !node.children.empty())
    properties.emplace_back("children-display", "submenu");
  return properties;
}

int AppendValue(sd_bus_message* message, const MenuValue& value) {
  if (const auto* text = std::get_if<std::string>(&value))
    return sd_bus_message_append(message, "v", "s", text->c_str());
  return sd_bus_message_append(message, "v", "b", std::get<bool>(value) ? 1 : 0);
}

// a{sv}: the node's properties, those named (TakeNames) or all when no name is given.
int AppendNodeProperties(sd_bus_message* reply, const MenuNode& node,
                         const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  for (const auto& [name, value] : NodeProperties(node)) {
    if (r < 0)
      break;
    if (!names.empty() && !std::binary_search(names.begin(), names.end(), name))
      continue;
    r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0)
      r = sd_bus_message_append(reply, "s", name.c_str());
    if (r >= 0)
      r = AppendValue(reply, value);
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// (ia{sv}av): the node, and its children down to `depth` levels (-1: all).
int AppendNode(sd_bus_message* reply, const MenuNode& node, int depth,
               const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
  if (r >= 0)
    r = sd_bus_message_append(reply, "i", node.id);
  if (r >= 0)
    r = AppendNodeProperties(reply, node, names);
  if (r >= 0)
    r = sd_bus_message_open_container(reply, 'a', "v");
  if (depth != 0) {
    for (const MenuNode& child : node.children) {
      if (r >= 0)
        r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
      if (r >= 0)
        r = AppendNode(reply, child, depth < 0 ? depth : depth - 1, names);
      if (r >= 0)
        r = sd_bus_message_close_container(reply);
    }
  }
  if (r >= 0)
    r = sd_bus_message_close_container(reply);
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

}  // namespace

// The host is about to show the menu: the window hears of a right click and builds its popup.
// Answers whether the layout is to change.
bool SessionNotifyArea::State::RequestMenu(Icon& target, bool seed) {
  if (target.phase != MenuPhase::kIdle)
    return false;
  target.phase = MenuPhase::kOpening;
  target.seed = seed;
  target.dismissed = false;
  target.pick.reset();
  PostEvent(target, WM_CONTEXTMENU);
  return true;
}

// The host is about to show the menu (AboutToShow of its root): what it showed before is over,
// whether it said so or not (a tray may close its menu on Escape without a "closed" event), and
// the window builds the menu of its present state. Answers whether the layout is to change.
bool SessionNotifyArea::State::OpenMenu(Icon& target) {
  switch (target.phase) {
    case MenuPhase::kIdle:
      return RequestMenu(target, false);
    case MenuPhase::kOpening:  // the popup that comes is this opening's
      target.seed = false;
      target.dismissed = false;
      return true;
    case MenuPhase::kTracking:
      if (!target.answered)
        Finish(target, 0);
      target.reopen = true;
      return true;
  }
  return false;
}

void SessionNotifyArea::State::OnMenuEvent(std::int32_t id, std::string_view event) {
  if (!icon)
    return;
  Icon& target = *icon;
  if (event == "clicked") {
    const MenuNode* node = FindNode(target.layout, id);
    if (node == nullptr || node->command == 0 || !node->enabled)
      return;
    if (target.phase == MenuPhase::kTracking) {
      if (!target.answered)
        Finish(target, node->command);
      else if (target.reopen)  // for the popup that comes next, if it has the command
        target.pick = node->command;
      return;
    }
    const UINT command = node->command;
    RequestMenu(target, false);
    target.pick = command;
  } else if (id == 0 && event == "opened") {
    RequestMenu(target, false);
  } else if (id == 0 && event == "closed") {
    if (target.phase == MenuPhase::kTracking && !target.answered)  // a click comes first
      Finish(target, 0);
    else if (target.phase == MenuPhase::kOpening)
      target.dismissed = true;
  }
}

void SessionNotifyArea::State::Finish(Icon& target, UINT chosen) {
  target.answered = true;
  target.chosen = chosen;
  PostMessageW(target.window, WM_NULL, 0, 0);  // wakes the menu's loop to see the answer
}

// TrackPopupMenuEx for the popup of an icon whose menu is opening: the popup becomes the menu's
// layout, then the user chooses on the desktop while the thread's messages run, the bus's among
// them, as they run in Windows' menu loop.
std::optional<UINT> SessionNotifyArea::State::Present(HMENU popup, HWND owner) {
  if (GetCurrentThreadId() != thread || !icon || icon->window != owner ||
      icon->phase != MenuPhase::kOpening) {
    return std::nullopt;
  }
  Icon& shown = *icon;
  if (!bus) {  // lost while the popup was coming: nobody can show it
    shown.phase = MenuPhase::kIdle;
    return 0;
  }
  std::set<std::int32_t> used;
  std::int32_t next_id = kFirstMenuId;
  MenuNode layout = Snapshot(popup, used, next_id);
  // A popup only read for the host is news only when it differs: the host reads the layout
  // again when told, which builds it again.
  if (!shown.seed || layout != shown.layout) {
    shown.layout = std::move(layout);
    ++shown.revision;
    sd_bus_emit_signal(bus.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", shown.revision,
                       0);
    Rearm();
  }
  const std::optional<UINT> pick = std::exchange(shown.pick, std::nullopt);
  if (pick || shown.seed || shown.dismissed) {
    shown.phase = MenuPhase::kIdle;
    return pick && Choosable(popup, *pick) ? *pick : 0;
  }
  shown.phase = MenuPhase::kTracking;
  shown.answered = false;
  const unsigned serial = shown.serial;
  const auto same_icon = [&] { return icon && icon->serial == serial; };
  MSG message;
  while (same_icon() && !icon->answered) {
    if (!GetMessageW(&message)) {
      PostQuitMessage(static_cast<int>(message.wParam));  // for the loop outside
      break;
    }
    DispatchMessageW(&message);
  }
  if (!same_icon())
    return 0;
  icon->phase = MenuPhase::kIdle;
  const UINT chosen = icon->answered ? icon->chosen : 0;
  if (std::exchange(icon->reopen, false)) {  // the host opened the menu again meanwhile
    const std::optional<UINT> next_pick = icon->pick;
    RequestMenu(*icon, false);
    icon->pick = next_pick;
  }
  return chosen;
}

int SessionNotifyArea::State::MenuProperty(sd_bus*, const char*, const char*, const char* property,
                                           sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string_view name = property;
  if (name == "Version")
    return sd_bus_message_append(reply, "u", 3u);
  if (name == "TextDirection")
    return sd_bus_message_append(reply, "s", "ltr");
  if (name == "Status")
    return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);
}

int SessionNotifyArea::State::OnGetLayout(sd_bus_message* message, void* userdata,
                                          sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  std::int32_t parent = 0;
  std::int32_t depth = 0;
  char** names = nullptr;
  int r = sd_bus_message_read(message, "ii", &parent, &depth);
  if (r >= 0)
    r = sd_bus_message_read_strv(message, &names);
  const std::vector<std::string> wanted = TakeNames(names);
  if (r < 0)
    return r;
  if (!state.icon)
    return NoIcon(error);
  Icon& shown = *state.icon;
  // The host reads the menu outside an opening (before anybody opened it, or after a change it
  // was told of): the window builds the menu of its state again, and the host hears of it when
  // that differs from what it read.
  if (parent == 0)
    state.RequestMenu(shown, true);
  const MenuNode* node = FindNode(shown.layout, parent);
  if (node == nullptr)
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d.", parent);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  const Message owned(reply);
  if (r >= 0)
    r = sd_bus_message_append(reply, "u", shown.revision);
  if (r >= 0)
    r = AppendNode(reply, *node, depth, wanted);
  return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

int SessionNotifyArea::State::OnGetGroupProperties(sd_bus_message* message, void* userdata,
                                                   sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  const void* ids = nullptr;
  std::size_t size = 0;
  char** names = nullptr;
  int r = sd_bus_message_read_array(message, 'i', &ids, &size);
  std::vector<std::int32_t> wanted_ids(size / sizeof(std::int32_t));
  if (r >= 0) {
    std::memcpy(wanted_ids.data(), ids, wanted_ids.size() * sizeof(std::int32_t));
    r = sd_bus_message_read_strv(message, &names);
  }
  const std::vector<std::string> wanted = TakeNames(names);
  if (r < 0)
    return r;
  if (!state.icon)
    return NoIcon(error);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  const Message owned(reply);
  if (r >= 0)
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  // Each item of the menu once, however often it is asked for: the answer never outgrows the
  // menu, whatever the question's size.
  std::set<std::int32_t> answered;
  for (const std::int32_t id : wanted_ids) {
    if (r < 0)
      break;
    const MenuNode* node = FindNode(state.icon->layout, id);
    if (node == nullptr || !answered.insert(id).second)
      continue;
    r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0)
      r = sd_bus_message_append(reply, "i", id);
    if (r >= 0)
      r = AppendNodeProperties(reply, *node, wanted);
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
  }
  if (r >= 0)
    r = sd_bus_message_close_container(reply);
  return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

int SessionNotifyArea::State::OnGetProperty(sd_bus_message* message, void* userdata,
                                            sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(message, "is", &id, &name);
  if (r < 0)
    return r;
  const MenuNode* node = state.icon ? FindNode(state.icon->layout, id) : nullptr;
  if (node == nullptr)
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d.", id);
  for (const auto& [property, value] : NodeProperties(*node)) {
    if (property != name)
      continue;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(message, &reply);
    const Message owned(reply);
    if (r >= 0)
      r = AppendValue(reply, value);
    return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No property %s.", name);
}

int SessionNotifyArea::State::OnEvent(sd_bus_message* message, void* userdata, sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  std::int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(message, "is", &id, &event);
  if (r >= 0)
    r = sd_bus_message_skip(message, "vu");
  if (r < 0)
    return r;
  state.OnMenuEvent(id, event);
  return sd_bus_reply_method_return(message, "");
}

int SessionNotifyArea::State::OnEventGroup(sd_bus_message* message, void* userdata, sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  std::vector<std::int32_t> unknown;
  int r = sd_bus_message_enter_container(message, 'a', "(isvu)");
  while (r > 0) {
    r = sd_bus_message_enter_container(message, 'r', "isvu");
    if (r <= 0)
      break;
    std::int32_t id = 0;
    const char* event = nullptr;
    r = sd_bus_message_read(message, "is", &id, &event);
    if (r >= 0)
      r = sd_bus_message_skip(message, "vu");
    if (r >= 0)
      r = sd_bus_message_exit_container(message);
    if (r < 0)
      break;
    if (state.icon && FindNode(state.icon->layout, id) != nullptr)
      state.OnMenuEvent(id, event);
    else
      unknown.push_back(id);
  }
  if (r >= 0)
    r = sd_bus_message_exit_container(message);
  if (r < 0)
    return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  const Message owned(reply);
  if (r >= 0)
    r = sd_bus_message_append_array(reply, 'i', unknown.data(),
                                    unknown.size() * sizeof(unknown[0]));
  return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

int SessionNotifyArea::State::OnAboutToShow(sd_bus_message* message, void* userdata,
                                            sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  std::int32_t id = 0;
  const int r = sd_bus_message_read(message, "i", &id);
  if (r < 0)
    return r;
  const bool update = id == 0 && state.icon && state.OpenMenu(*state.icon);
  return sd_bus_reply_method_return(message, "b", update ? 1 : 0);
}

int SessionNotifyArea::State::OnAboutToShowGroup(sd_bus_message* message, void* userdata,
                                                 sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  const void* ids = nullptr;
  std::size_t size = 0;
  int r = sd_bus_message_read_array(message, 'i', &ids, &size);
  if (r < 0)
    return r;
  std::vector<std::int32_t> requested(size / sizeof(std::int32_t));
  std::memcpy(requested.data(), ids, requested.size() * sizeof(std::int32_t));
  std::vector<std::int32_t> updated;
  if (std::find(requested.begin(), requested.end(), 0) != requested.end() && state.icon &&
      state.OpenMenu(*state.icon)) {
    updated.push_back(0);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  const Message owned(reply);
  if (r >= 0)
    r = sd_bus_message_append_array(reply, 'i', updated.data(),
                                    updated.size() * sizeof(updated[0]));
  if (r >= 0)
    r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
  return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

}  // namespace Quillbeacon::Platform
