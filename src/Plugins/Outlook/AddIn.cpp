/*
 * Implements the Outlook add-in's controller: it turns itself on only when the registry names the
 * button plugin, learns Outlook's major version, builds Outlook 12's toolbar and context-menu
 * buttons, answers the ribbon's callbacks, and counts the people and photos that the current
 * context offers. Each SetContextFrom method first empties the context through ClearContext, fills
 * some of its fields and then calls ResolveSelection, which derives the current item, a single
 * attachment or the attachment list; CountShareables reads only those fields. Event objects are
 * COM instances of the add-in's own classes, and buttons are registered on them until the menu
 * closes or the add-in disconnects. OnConnection must run first, because version_ selects the
 * ribbon document, the toolbar and the menu namespace.
 */
#include "Plugins/Outlook/AddIn.h"

#include <cwchar>

#include "LibPlugin/Config.h"
#include "Platform/Registry/Registry.h"
#include "Plugins/Outlook/Pictures.h"
#include "Plugins/Outlook/Ribbon.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;

// Compared with >=, so an attachment of exactly 40000 bytes passes the size check.
constexpr std::int32_t kMinimumPhotoSize = 40000;

// Whether the control counts, and with the size check.
enum class Counting { kNone, kWithSizeCheck, kWithoutSizeCheck };

// A new object of one of the add-in's own event classes, or null.
template <typename Interface>
InterfacePtr<Interface> CreateEventObject(const CLSID& clsid) {
  // The library carries its own copy of the COM layer, which has not seen the host initialise
  // this thread: it is told that the thread is the host's apartment (S_FALSE once it knows).
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Any failing HRESULT gives a null pointer, so every caller must test the result before using
  // it.
  InterfacePtr<Interface> object;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, Interface::kIid,
                              object.Receive()))) {
    return {};
  }
  return object;
}

// The tabs and the mail-item menu count with the size check, and the three attachment and picture
// menus count without it; any other id gives kNone, and Evaluate then answers zero for it.
Counting CountingOf(std::wstring_view id) {
  for (auto tab :
       {kTabMail, kTabNewMailMessage, kTabReadMessage, kTabAttachments, kContextMenuMailItem}) {
    if (id == tab)
      return Counting::kWithSizeCheck;
  }
  for (auto menu :
       {kContextMenuAttachments, kContextMenuInlinePicture, kContextMenuReadOnlyMailPictureTable}) {
    if (id == menu)
      return Counting::kWithoutSizeCheck;
  }
  return Counting::kNone;
}

// The extension keeps its dot and its case and starts at the last dot: "trip.tar.JPG" gives
// ".JPG", and a name without a dot gives an empty text.
std::wstring Extension(const std::wstring& file_name) {
  const auto dot = file_name.find_last_of(L'.');
  return dot == std::wstring::npos ? std::wstring() : file_name.substr(dot);
}

}  // namespace

bool OutlookAddIn::HasButtonPluginPath() {
  HKEY key{};
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Quillbeacon", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD size = 0;
  // With a null buffer the call reports only the type and the size in bytes, terminator included,
  // so L"" measures 2 and L"a" measures 4.
  const LSTATUS status = RegQueryValueExW(key, L"ButtonPluginPath", nullptr, &type, nullptr, &size);
  // The key is closed before the status is tested, so it is released on every path once it has
  // been opened.
  RegCloseKey(key);
  // More than a terminator.
  return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 2;
}

void OutlookAddIn::OnConnection(IDispatch* application) {
  if (application == nullptr || !HasButtonPluginPath())
    return;
  application_ = OutlookApplication(application);
  if (!application_)
    return;
  // The leading decimal number, as "14.0.4760.1000" gives 14.
  const std::wstring text = application_.Version();
  // Text that does not start with digits gives 0, which matches neither 12 nor 14, so no toolbar
  // is added and the custom UI is empty.
  version_ = static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
  // A failure here leaves the application's events unheard, but the connection still goes on.
  main_events_ = CreateEventObject<IMainEvent>(kMainEventClass);
  if (main_events_)
    main_events_->AddApplication(application_.dispatch());
  // Only Outlook 12 gets the command-bar toolbar; Outlook 14 gets its controls from the ribbon
  // document instead.
  if (version_ == 12) {
    if (const OutlookExplorer explorer = application_.ActiveExplorer())
      AddToolbar(explorer);
  }
}

// Buttons are taken off their events objects before those objects are released. version_ goes back
// to 0, so GetCustomUI answers empty until the next connection.
void OutlookAddIn::OnDisconnection() {
  const auto remove = [](const InterfacePtr<ICommandBarEvent>& events,
                         OfficeCommandBarButton& button) {
    if (events && button)
      events->RemoveButton(button.dispatch());
    button = {};
  };
  // Each button field is emptied even when its events object was never created.
  remove(toolbar_events_, toolbar_share_);
  remove(toolbar_events_, toolbar_group_);
  remove(menu_events_, item_menu_share_);
  remove(menu_events_, item_menu_group_);
  remove(menu_events_, attachment_menu_share_);
  // Each events object unadvises its sinks as it goes.
  toolbar_events_ = {};
  menu_events_ = {};
  main_events_ = {};
  inspectors_.clear();
  if (toolbar_)
    toolbar_.Delete();
  toolbar_ = {};
  ClearContext();
  ribbon_ = {};
  application_ = {};
  version_ = 0;
}

OfficeCommandBarButton OutlookAddIn::AddButton(const OfficeCommandBarControls& controls,
                                               std::wstring_view caption, P::UINT bitmap,
                                               std::int32_t style, std::wstring_view tag) const {
  // A failed Add gives an empty button, and it is returned as it is so that callers can test it.
  const OfficeCommandBarButton button(controls.Add(Office::msoControlButton, true).dispatch());
  if (!button)
    return button;
  // Only the icon-and-caption style shows the caption; any other style gets the caption as its
  // tooltip instead.
  if (style == Office::msoButtonIconAndCaption)
    button.SetCaption(caption);
  else
    button.SetTooltipText(caption);
  button.SetEnabled(true);
  button.SetPicture(BitmapPicture(AddInResources(), bitmap).get());
  button.SetMask(BitmapMask(AddInResources(), bitmap).get());
  button.SetStyle(style);
  button.SetTag(tag);
  button.SetVisible(true);
  return button;
}

void OutlookAddIn::AddToolbar(const OutlookExplorer& explorer) {
  const OfficeCommandBars bars = explorer.CommandBars();
  if (!bars)
    return;
  const OfficeCommandBar bar = bars.Add(L"Quillbeacon", Office::msoBarTop, false, true);
  // Kept so that a disconnection can take it away again.
  toolbar_ = bar;
  const OfficeCommandBarControls controls = bar.Controls();
  if (!controls)
    return;
  const OfficeCommandBarButton share = AddButton(controls, L"Share attached photo(s)", 300,
                                                 Office::msoButtonIcon, L"mainsharephoto");
  if (!share)
    return;
  const OfficeCommandBarButton group = AddButton(controls, L"Create Quillbeacon Group", 301,
                                                 Office::msoButtonIcon, L"maincreategroup");
  if (!group)
    return;
  // An events object left from an earlier call is reused rather than replaced.
  if (!toolbar_events_)
    toolbar_events_ = CreateEventObject<ICommandBarEvent>(kCommandBarEventClass);
  if (!toolbar_events_)
    return;
  // The buttons are remembered only once they can be registered, so OnDisconnection never removes
  // a button that was never added.
  toolbar_share_ = share;
  toolbar_group_ = group;
  toolbar_events_->AddButton(share.dispatch());
  toolbar_events_->AddButton(group.dispatch());
  bar.SetVisible(true);
}

std::string OutlookAddIn::GetCustomUI() const {
  // The registry value is read again on every call, not taken from OnConnection.
  if (!HasButtonPluginPath())
    return {};
  if (version_ == 12)
    return RibbonXml(401);
  if (version_ == 14)
    return RibbonXml(400);
  return {};
}

void OutlookAddIn::SetContextFromControl(const RibbonControl& control) {
  ClearContext();
  control_ = control;
  const RibbonContext context = control_.Context();
  IDispatch* object = context.dispatch();
  // The context object is tested as an explorer, an inspector, an attachment selection and then a
  // selection, in that order; any other object leaves only control_ set.
  if (IsExplorer(object)) {
    explorer_ = OutlookExplorer(object);
    selection_ = explorer_.Selection();
  } else if (IsInspector(object)) {
    inspector_ = OutlookInspector(object);
    current_item_ = inspector_.CurrentItem();
  } else if (IsAttachmentSelection(object)) {
    attachment_selection_ = OutlookAttachmentSelection(object);
    current_item_ = attachment_selection_.Parent();
  } else if (IsSelection(object)) {
    selection_ = OutlookSelection(object);
  }
  ResolveSelection();
}

void OutlookAddIn::SetContextFromExplorer(const OutlookExplorer& explorer) {
  ClearContext();
  explorer_ = explorer;
  selection_ = explorer_.Selection();
  ResolveSelection();
}

void OutlookAddIn::SetContextFromSelection(const OutlookSelection& selection) {
  ClearContext();
  selection_ = selection;
  ResolveSelection();
}

void OutlookAddIn::SetContextFromAttachmentSelection(const OutlookAttachmentSelection& selection) {
  ClearContext();
  attachment_selection_ = selection;
  ResolveSelection();
}

void OutlookAddIn::ClearContext() {
  control_ = {};
  explorer_ = {};
  inspector_ = {};
  selection_ = {};
  attachment_selection_ = {};
  single_attachment_ = {};
  attachments_ = {};
  current_item_ = {};
}

void OutlookAddIn::ResolveSelection() {
  // Only a selection of exactly one item gives a current item: three selected mails leave both
  // people and photos at zero.
  if (selection_ && selection_.Count() == 1) {
    const OutlookItem item = selection_.Item(1);
    if (IsAttachment(item.dispatch())) {
      single_attachment_ = OutlookAttachment(item.dispatch());
      current_item_ = single_attachment_.Parent();
    } else {
      current_item_ = item;
    }
  }
  // The attachment list is read only when no single attachment or attachment selection is set, so
  // CountShareables takes its photos from one source.
  if (current_item_ && !single_attachment_ && !attachment_selection_)
    attachments_ = current_item_.Attachments();
}

bool OutlookAddIn::IsSupportedAttachment(const OutlookAttachment& attachment, bool size_check) {
  const std::wstring name = attachment.FileName();
  if (name.empty() || !Config::IsSupportedExtension(Extension(name)))
    return false;
  return !size_check || attachment.Size() >= kMinimumPhotoSize;
}

Shareables OutlookAddIn::CountShareables(bool size_check) const {
  Shareables counts;
  if (current_item_) {
    const OutlookRecipients recipients = current_item_.Recipients();
    for (std::int32_t i = 1, count = recipients.Count(); i <= count; ++i) {
      const std::int32_t type = recipients.Item(i).DisplayType();
      // A distribution list (1) or a personal one (5) holds people of its own.
      counts.people += type == 1 || type == 5 ? 2 : 1;
    }
    if (!current_item_.SenderName().empty())
      ++counts.people;
  }
  const auto count_supported = [&](const auto& collection) {
    int photos = 0;
    for (std::int32_t i = 1, count = collection.Count(); i <= count; ++i)
      photos += IsSupportedAttachment(collection.Item(i), size_check) ? 1 : 0;
    return photos;
  };
  // A single attachment wins over an attachment selection, and that selection wins over the item's
  // attachments.
  if (single_attachment_)
    counts.photos = IsSupportedAttachment(single_attachment_, size_check) ? 1 : 0;
  else if (attachment_selection_)
    counts.photos = count_supported(attachment_selection_);
  else if (attachments_)
    counts.photos = count_supported(attachments_);
  return counts;
}

InterfacePtr<Picture> OutlookAddIn::GetImage(IDispatch* control) const {
  const RibbonControl wrapped(control);
  if (!wrapped)
    return {};
  const std::wstring id = wrapped.Id();
  // Every counting control, whether it checks sizes or not, shows the same icon, 200.
  if (CountingOf(id) != Counting::kNone)
    return IconPicture(AddInResources(), 200);
  if (id == kMailCreateGroup)
    return IconPicture(AddInResources(), 201);
  if (id == kMailShare)
    return IconPicture(AddInResources(), 202);
  return {};
}

Shareables OutlookAddIn::Evaluate(IDispatch* control) {
  const RibbonControl wrapped(control);
  if (!wrapped)
    return {};
  // The context is set even for a kNone control, so it stays filled after the zero answer.
  SetContextFromControl(wrapped);
  const Counting counting = CountingOf(wrapped.Id());
  if (counting == Counting::kNone)
    return {};
  return CountShareables(counting == Counting::kWithSizeCheck);
}

std::wstring OutlookAddIn::GetContent(IDispatch* control) {
  const Shareables counts = Evaluate(control);
  // When nothing is offered the context is cleared here, since no menu button will act on it.
  if (counts.people == 0 && counts.photos == 0) {
    ClearContext();
    return {};
  }
  const std::wstring id = control_.Id();
  // A control that counts without the size check gets no dynamic menu, but its context stays set.
  if (CountingOf(id) != Counting::kWithSizeCheck)
    return {};
  std::wstring menu = L"<menu xmlns=\"";
  const std::string_view space = version_ == 12 ? kNamespace2007 : kNamespace2010;
  menu.append(space.begin(), space.end());
  menu += L"\">";
  if (counts.photos > 0) {
    // "&#38;" is the XML escape of the ampersand that marks the access key. One photo reads
    // "photo" and three read "photos".
    menu += L"<button id=\"Quillbeacon_Mail_Share\" label=\"&#38;Share attached photo";
    menu += counts.photos > 1 ? L"s" : L"";
    menu +=
        L"\" onAction=\"SharePhoto\" getImage=\"GetImage\" supertip=\"Share Photos Via "
        L"Quillbeacon\"/>";
  }
  if (counts.people > 0) {
    // The separator appears only when both buttons are shown.
    if (counts.photos > 0)
      menu += L"<menuSeparator id=\"separator\"/>";
    menu +=
        L"<button id=\"Quillbeacon_Mail_CreateGroup\" label=\"&#38;Create Quillbeacon Group\" "
        L"onAction=\"CreateGroup\" getImage=\"GetImage\" supertip=\"Share Photos Via "
        L"Quillbeacon\"/>";
  }
  return menu + L"</menu>";
}

void OutlookAddIn::Refresh() {
  if (toolbar_share_ || toolbar_group_) {
    if (const OutlookExplorer explorer = application_.ActiveExplorer())
      SetContextFromExplorer(explorer);
    else
      ClearContext();
    // The toolbar counts with the size check, and its context is cleared at once, so clicks set
    // their own context later.
    const Shareables counts = CountShareables(true);
    ClearContext();
    toolbar_share_.SetEnabled(counts.photos > 0);
    toolbar_group_.SetEnabled(counts.people > 0);
  }
  if (ribbon_)
    ribbon_.Invalidate();
}

bool OutlookAddIn::HasMenuEvents() {
  if (!menu_events_)
    menu_events_ = CreateEventObject<ICommandBarEvent>(kCommandBarEventClass);
  return static_cast<bool>(menu_events_);
}

void OutlookAddIn::OnItemContextMenuDisplay(IDispatch* command_bar, IDispatch* selection) {
  SetContextFromSelection(OutlookSelection(selection));
  // Its share button shares with the size check, so only such photos are offered.
  const Shareables counts = CountShareables(true);
  if (counts.photos == 0 && counts.people == 0)
    return;
  const OfficeCommandBarControls controls = OfficeCommandBar(command_bar).Controls();
  if (!controls)
    return;
  const OfficeCommandBarPopup popup(controls.Add(Office::msoControlPopup, true).dispatch());
  if (!popup)
    return;
  popup.SetCaption(L"Quillbeacon");
  popup.SetEnabled(true);
  popup.SetVisible(true);
  const OfficeCommandBarControls entries = popup.CommandBar().Controls();
  if (!entries)
    return;
  OfficeCommandBarButton share;
  OfficeCommandBarButton group;
  if (counts.photos > 0) {
    share = AddButton(entries, L"Share attached photo(s)", 300, Office::msoButtonIconAndCaption,
                      L"sharephoto");
  }
  if (counts.people > 0) {
    group = AddButton(entries, L"Create Quillbeacon Group", 301, Office::msoButtonIconAndCaption,
                      L"creategroup");
    // The group entry starts a new group only when a share entry sits above it.
    if (share)
      group.SetBeginGroup(true);
  }
  // When the events object cannot be made, the entries are left in the menu but not remembered.
  if (!HasMenuEvents())
    return;
  item_menu_share_ = share;
  item_menu_group_ = group;
  for (const auto* button : {&share, &group}) {
    // Entries that were not added stay empty and are skipped.
    if (*button)
      menu_events_->AddButton(button->dispatch());
  }
}

void OutlookAddIn::OnAttachmentContextMenuDisplay(IDispatch* command_bar, IDispatch* selection) {
  SetContextFromAttachmentSelection(OutlookAttachmentSelection(selection));
  // The attachment menu counts without the size check, matching OnShareViaClick's
  // SharePhotos(false).
  if (CountShareables(false).photos == 0)
    return;
  const OfficeCommandBarControls controls = OfficeCommandBar(command_bar).Controls();
  if (!controls)
    return;
  const OfficeCommandBarButton share = AddButton(controls, L"Share via Quillbeacon", 300,
                                                 Office::msoButtonIconAndCaption, L"sharevia");
  if (!share || !HasMenuEvents())
    return;
  attachment_menu_share_ = share;
  menu_events_->AddButton(share.dispatch());
}

void OutlookAddIn::OnContextMenuClose(std::int32_t kind) {
  const auto remove = [this](OfficeCommandBarButton& button) {
    if (button && menu_events_)
      menu_events_->RemoveButton(button.dispatch());
    button = {};
  };
  if (kind == 0) {
    remove(item_menu_share_);
    remove(item_menu_group_);
    // Releasing the events object is what SetToolbarContext takes as "no menu open". A kind other
    // than 0 or 3 only clears the context.
    menu_events_ = {};
  } else if (kind == 3) {
    remove(attachment_menu_share_);
    menu_events_ = {};
  }
  ClearContext();
}

bool OutlookAddIn::SetToolbarContext() {
  // An open context menu has already set the context, so it is kept rather than replaced by the
  // explorer's.
  if (menu_events_)
    return true;
  const OutlookExplorer explorer = application_.ActiveExplorer();
  if (!explorer)
    return false;
  SetContextFromExplorer(explorer);
  return true;
}

void OutlookAddIn::OnShareViaClick() {
  // No context is set here: it relies on the context that OnAttachmentContextMenuDisplay left.
  SharePhotos(false);
}

void OutlookAddIn::OnSharePhotoClick() {
  if (SetToolbarContext())
    SharePhotos(true);
}

void OutlookAddIn::OnCreateGroupClick() {
  if (SetToolbarContext())
    CreateGroup();
}

void OutlookAddIn::OnNewInspector(IDispatch* inspector) {
  // An inspector already being watched is ignored, so it never gets two events objects.
  if (inspector == nullptr || inspectors_.contains(inspector))
    return;
  InterfacePtr<IInspectorEvent> events = CreateEventObject<IInspectorEvent>(kInspectorEventClass);
  if (!events)
    return;
  // Held by the entry (its events object keeps the inspector, so the key stays valid).
  IInspectorEvent* added = events.get();
  inspectors_.emplace(inspector, std::move(events));
  added->AddInspector(inspector);
}

void OutlookAddIn::ForgetInspector(IDispatch* inspector) {
  // Erasing the entry releases its events object; an unknown inspector changes nothing.
  inspectors_.erase(inspector);
}

}  // namespace Quillbeacon::Outlook
