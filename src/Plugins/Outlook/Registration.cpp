/*
 * Registers and unregisters the add-in's COM classes, interfaces, type library and Outlook add-in
 * entry by describing each registry subtree as a Key tree and walking it. ClassKeys and AddInKey
 * build the trees. ForEachKey opens Software\Classes in the chosen hive, runs Write or Remove on
 * each tree in order, then on the add-in key under the current user. A key's Mode decides what
 * each walk does: kKept keys are created when needed but never deleted, kNormal keys are written
 * over and deleted whole, and kReplaced keys are deleted before being written. Install picks the
 * hive from the command line and, when registration fails, removes what it may have written.
 */
#include "Plugins/Outlook/Registration.h"

#include <variant>
#include <vector>

#include "LibCommon/Unicode.h"
#include "Platform/Registry/Registry.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;

enum class Mode { kNormal, kKept, kReplaced };

// One registry key to write or remove: its values, text going as REG_SZ and numbers as REG_DWORD,
// and its subkeys, handled in vector order.
struct Key {
  std::wstring name;
  Mode mode = Mode::kNormal;
  std::vector<std::pair<std::wstring, std::variant<std::wstring, DWORD>>> values;  // "" = default
  std::vector<Key> children;
};

constexpr const wchar_t* kLibId = L"{88C3E27D-3228-4082-9C5D-77A080B02FB3}";
constexpr const wchar_t* kTypeLibraryHelp = L"Quillbeacon Outlook Addin 1.0 Type Library";
constexpr const wchar_t* kAddInName = L"Quillbeacon Outlook Addin";

struct ClassScript {
  const wchar_t* clsid;
  const wchar_t* prog_id;  // version-independent
  const wchar_t* description;
};

// In the object map's order, which is the order registration runs the scripts in.
constexpr ClassScript kClasses[] = {
    {L"{95FD0FD0-CBD9-42F3-A692-0BE8268CB79A}", L"Quillbeacon.Outlook.Connect", L"Connect Class"},
    {L"{FF08F63F-2427-4A35-85D8-FB8E3BC88B16}", L"Quillbeacon.Outlook.InspectorEvent",
     L"InspectorEvent Class"},
    {L"{81F3D27C-58C8-48C6-B8FB-29D28609B03A}", L"Quillbeacon.Outlook.MainEvent",
     L"MainEvent Class"},
    {L"{927FEB36-FD34-4AE6-9BA8-79800076BEC3}", L"Quillbeacon.Outlook.CommandBarEvent",
     L"CommandBarEvent Class"},
};

struct InterfaceEntry {
  const wchar_t* iid;
  const wchar_t* name;
};

// The type library's interfaces, in the library's order.
constexpr InterfaceEntry kInterfaces[] = {
    {L"{5B0B7C21-8E2B-4C55-9D0A-3F1E6A7C2D40}", L"IRibbonCallback"},
    {L"{31D20592-9807-4B72-A4ED-B7DC18177346}", L"IMainEvent"},
    {L"{176484CD-07E6-4B74-9276-4647BBC3ED61}", L"IInspectorEvent"},
    {L"{9ABBA85F-758C-4C76-BB60-04C7DEBC73CA}", L"ICommandBarEvent"},
};
constexpr const wchar_t* kAutomationMarshaller = L"{00020424-0000-0000-C000-000000000046}";

// What goes under the classes root: each class's ProgIDs and CLSID key, and the type library.
std::vector<Key> ClassKeys(const std::wstring& module_path) {
  std::vector<Key> keys;
  Key clsid_root{L"CLSID", Mode::kKept, {}, {}};
  for (const auto& script : kClasses) {
    // For example, "Quillbeacon.Outlook.Connect" gives "Quillbeacon.Outlook.Connect.1", which
    // names the versioned ProgID key and which CurVer and the class's ProgID point to.
    const std::wstring versioned = std::wstring(script.prog_id) + L".1";
    keys.push_back({versioned,
                    Mode::kNormal,
                    {{L"", script.description}},
                    {{L"CLSID", Mode::kNormal, {{L"", script.clsid}}, {}}}});
    keys.push_back({script.prog_id,
                    Mode::kNormal,
                    {{L"", script.description}},
                    {{L"CurVer", Mode::kNormal, {{L"", versioned}}, {}}}});
    // The class's own CLSID key is kReplaced, so registering drops whatever it held before, while
    // the shared CLSID parent stays kKept so unregistering leaves other classes' keys alone.
    clsid_root.children.push_back(
        {script.clsid,
         Mode::kReplaced,
         {{L"", script.description}},
         {{L"ProgID", Mode::kNormal, {{L"", versioned}}, {}},
          {L"VersionIndependentProgID", Mode::kNormal, {{L"", script.prog_id}}, {}},
          {L"Programmable", Mode::kReplaced, {}, {}},
          {L"InprocServer32",
           Mode::kNormal,
           {{L"", module_path}, {L"ThreadingModel", L"Apartment"}},
           {}},
          {L"TypeLib", Mode::kNormal, {{L"", kLibId}}, {}},
          {L"Version", Mode::kNormal, {{L"", L"1.0"}}, {}}}});
  }
  keys.push_back(std::move(clsid_root));
  // The library's dual interfaces, marshalled by the automation marshaller as the library
  // describes them.
  Key interface_root{L"Interface", Mode::kKept, {}, {}};
  for (const auto& [iid, name] : kInterfaces) {
    interface_root.children.push_back(
        {iid,
         Mode::kNormal,
         {{L"", name}},
         {{L"ProxyStubClsid", Mode::kNormal, {{L"", kAutomationMarshaller}}, {}},
          {L"ProxyStubClsid32", Mode::kNormal, {{L"", kAutomationMarshaller}}, {}},
          {L"TypeLib", Mode::kNormal, {{L"", kLibId}, {L"Version", L"1.0"}}, {}}}});
  }
  keys.push_back(std::move(interface_root));
  // The type library's registration: its version key with the help text, the library for
  // locale 0 on win32, its flags and help folder.
  const std::wstring folder = module_path.substr(0, module_path.find_last_of(L'/') + 1);
  keys.push_back(
      {L"TypeLib",
       Mode::kKept,
       {},
       {{kLibId,
         Mode::kNormal,
         {},
         {{L"1.0",
           Mode::kNormal,
           {{L"", kTypeLibraryHelp}},
           {{L"FLAGS", Mode::kNormal, {{L"", L"0"}}, {}},
            {L"HELPDIR", Mode::kNormal, {{L"", folder}}, {}},
            {L"0", Mode::kNormal, {}, {{L"win32", Mode::kNormal, {{L"", module_path}}, {}}}}}}}}}});
  return keys;
}

// The current user's add-in key, below kept parents.
Key AddInKey() {
  Key add_in{
      L"Quillbeacon.Outlook.Connect",
      Mode::kNormal,
      {{L"Description", kAddInName}, {L"FriendlyName", kAddInName}, {L"LoadBehavior", DWORD{3}}},
      {}};
  Key key = std::move(add_in);
  // Wraps the key from the inside out, giving
  // Software\Microsoft\Office\Outlook\Addins\Quillbeacon.Outlook.Connect with every parent kept,
  // so unregistering deletes only the add-in's own key.
  for (const wchar_t* parent : {L"Addins", L"Outlook", L"Office", L"Microsoft", L"Software"})
    key = Key{parent, Mode::kKept, {}, {std::move(key)}};
  return key;
}

HRESULT FromStatus(LSTATUS status) {
  // ERROR_SUCCESS becomes S_OK, and any other status becomes its HRESULT_FROM_WIN32 form.
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

HRESULT SetValue(HKEY key, const std::wstring& name,
                 const std::variant<std::wstring, DWORD>& value) {
  // An empty name sets the key's default value, which RegSetValueExW takes as a null name.
  const wchar_t* value_name = name.empty() ? nullptr : name.c_str();
  if (const auto* text = std::get_if<std::wstring>(&value)) {
    // Text goes as UTF-16LE with its terminating null counted in the size: "1.0" is 4 units, so 8
    // bytes.
    const std::string bytes = ToUtf16Le(*text + L'\0');
    return FromStatus(RegSetValueExW(key, value_name, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(bytes.data()),
                                     static_cast<DWORD>(bytes.size())));
  }
  const DWORD number = std::get<DWORD>(value);
  return FromStatus(RegSetValueExW(key, value_name, 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&number), sizeof number));
}

HRESULT Write(HKEY parent, const Key& node) {
  // Deleting first clears old subkeys and values; a key that is not there yet is no error.
  if (node.mode == Mode::kReplaced) {
    const LSTATUS deleted = RegDeleteTreeW(parent, node.name.c_str());
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND)
      return FromStatus(deleted);
  }
  HKEY key{};
  HRESULT result =
      FromStatus(RegCreateKeyExW(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, nullptr));
  if (FAILED(result))
    return result;
  // The first failing value or child stops the walk, yet the key is still closed and that failure
  // returned; no children are written once a value fails.
  for (const auto& [name, value] : node.values) {
    result = SetValue(key, name, value);
    if (FAILED(result))
      break;
  }
  for (const auto& child : node.children) {
    if (FAILED(result))
      break;
    result = Write(key, child);
  }
  RegCloseKey(key);
  return result;
}

HRESULT Remove(HKEY parent, const Key& node) {
  // Any key that is not kept goes with its whole subtree, and a missing key counts as removed.
  if (node.mode != Mode::kKept) {
    const LSTATUS deleted = RegDeleteTreeW(parent, node.name.c_str());
    return deleted == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(deleted);
  }
  HKEY key{};
  const LSTATUS opened = RegOpenKeyExW(parent, node.name.c_str(), 0, KEY_ALL_ACCESS, &key);
  // A missing kept key means nothing below it exists, so this is success. Any other open failure
  // skips the children and is returned, and the key is closed only when it was opened.
  if (opened == ERROR_FILE_NOT_FOUND)
    return S_OK;
  HRESULT result = FromStatus(opened);
  for (const auto& child : node.children) {
    if (FAILED(result))
      break;
    result = Remove(key, child);
  }
  if (opened == ERROR_SUCCESS)
    RegCloseKey(key);
  return result;
}

// Runs `step` on each key under the classes root and on the add-in key; the first failure.
template <typename Step>
HRESULT ForEachKey(const RegistrationTarget& target, Step step) {
  // per_user picks the hive for Software\Classes only; the add-in key always goes under
  // HKEY_CURRENT_USER.
  const HKEY classes_hive = target.per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  HKEY classes{};
  HRESULT result = FromStatus(RegCreateKeyExW(classes_hive, L"Software\\Classes", 0, nullptr,
                                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                              &classes, nullptr));
  if (FAILED(result))
    return result;
  for (const Key& key : ClassKeys(target.module_path)) {
    result = step(classes, key);
    if (FAILED(result))
      break;
  }
  RegCloseKey(classes);
  // The classes key is closed before the add-in step, which runs only if every class tree
  // succeeded.
  return FAILED(result) ? result : step(HKEY_CURRENT_USER, AddInKey());
}

}  // namespace

HRESULT RegisterServer(const RegistrationTarget& target) {
  return ForEachKey(target, Write);
}

HRESULT UnregisterServer(const RegistrationTarget& target) {
  return ForEachKey(target, Remove);
}

bool IsPerUserCommand(const char16_t* command_line) {
  if (command_line == nullptr)
    return false;
  constexpr char16_t kUser[] = u"user";
  // Compares five units, the last being kUser's terminating null, so the line must be exactly
  // "user" in any case: "USER" matches, while "users" and "use" do not. The first mismatch
  // returns, so a shorter line is never read past its own null.
  for (int i = 0; i < 5; ++i) {
    char16_t c = command_line[i];
    if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kUser[i])
      return false;
  }
  return true;
}

HRESULT Install(bool install, const char16_t* command_line, std::wstring module_path) {
  const RegistrationTarget target{std::move(module_path), IsPerUserCommand(command_line)};
  if (!install)
    return UnregisterServer(target);
  const HRESULT result = RegisterServer(target);
  // A failed registration is undone by unregistering; the undo's own result is dropped and the
  // first failure is returned.
  if (FAILED(result))
    UnregisterServer(target);
  return result;
}

}  // namespace Quillbeacon::Outlook
