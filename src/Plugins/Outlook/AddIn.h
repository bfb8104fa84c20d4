#pragma once
// The add-in's one controller: whether it does anything (only where the main program is
// installed for the user), which Outlook it runs in, the current context (what is selected or
// open) and what the ribbon offers for it. Outlook's main thread only.

#include <map>
#include <set>
#include <string>
#include <utility>

#include "LibCommon/JSON.h"

#include "Plugins/Outlook/Events.h"
#include "Plugins/Outlook/OfficeItems.h"
#include "Plugins/Outlook/Pictures.h"

namespace Quillbeacon::Outlook {

struct Shareables {
  int people = 0;
  int photos = 0;
  friend bool operator==(const Shareables&, const Shareables&) = default;
};

// The lists already expanded in one group: by key, and a list without a key by the object
// itself (held while remembered, so that its address cannot come back as another list's).
class VisitedLists {
 public:
  // False when the list is already there.
  bool Insert(const std::wstring& key, P::IUnknown* list);

 private:
  std::set<std::wstring> keys_;
  std::map<P::IUnknown*, InterfacePtr<P::IUnknown>> objects_;
};

class OutlookAddIn {
 public:
  // True when "ButtonPluginPath" under the current user's "Software\Quillbeacon" is a
  // non-empty text; any failure is false.
  static bool HasButtonPluginPath();

  // Keeps the application and learns its major version, unless the add-in is to stay inert;
  // then listens to the application's events and, in Outlook 12, adds the toolbar.
  void OnConnection(P::IDispatch* application);
  // The host lets go of the add-in (the user turned it off, or the host ends): no event or
  // click reaches the add-in any more, its toolbar is removed, and it is inert again until
  // the next OnConnection.
  void OnDisconnection();
  int version() const { return version_; }
  // The custom-UI document of the version (401 for 12, 400 for 14), else empty.
  std::string GetCustomUI() const;
  void RibbonLoad(P::IDispatch* ribbon) { ribbon_ = RibbonUI(ribbon); }
  // The people and photos the control's context offers (0, 0 for an unknown control).
  Shareables Evaluate(P::IDispatch* control);
  // The dynamic menu of a tab or mail-item control; empty when it offers nothing.
  std::wstring GetContent(P::IDispatch* control);
  // The control's picture: the product's icon for the tabs and context menus, the share and
  // group icons for the dynamic menu's buttons; null for another control.
  InterfacePtr<Picture> GetImage(P::IDispatch* control) const;
  // After a change of selection, folder or open item: the toolbar's buttons are enabled for
  // what the active explorer offers, and the ribbon asks again.
  void Refresh();

  // Outlook 12's context menus: the add-in's entries for what their clicks share (the item
  // menu's photos with the size check, the attachment menu's without), which stay until the
  // menu closes (kind 0 the item menu, 3 the attachment menu).
  void OnItemContextMenuDisplay(P::IDispatch* command_bar, P::IDispatch* selection);
  void OnAttachmentContextMenuDisplay(P::IDispatch* command_bar, P::IDispatch* selection);
  void OnContextMenuClose(std::int32_t kind);
  // The buttons' clicks. A toolbar button (no context menu open) acts on the active explorer.
  void OnShareViaClick();
  void OnSharePhotoClick();
  void OnCreateGroupClick();

  // The open items: each inspector's events while it is open.
  void OnNewInspector(P::IDispatch* inspector);
  void ForgetInspector(P::IDispatch* inspector);

  // The actions: each works on the context the command set and empties it; failures are
  // dropped (nothing is shown to the user).
  // Every supported photo of the context, each as its own one-photo bundle.
  void SharePhotos(bool size_check);
  // Saves the attachment as a new ".jpg" (0600) in "Photos from mail" of the runtime folder
  // (0700) and sends it as a bundle; the file is removed when the program does not take it.
  void ShareAttachment(const OutlookAttachment& attachment);
  void SharePhotoFromRibbon(P::IDispatch* control);
  // The sender and the recipients of the current item, lists expanded, as one group.
  void CreateGroup();
  void CreateGroupFromRibbon(P::IDispatch* control);
  // A contact, or for a list the contact with its "members"; an empty object for a list
  // already expanded in this group or without members.
  json::Object AddListMembers(const OutlookAddressEntry& entry, const std::wstring& type,
                              VisitedLists& visited, int depth = 0);
  static json::Object MakeContact(const std::wstring& name, const std::wstring& email,
                                  const std::wstring& type);

  // The context, shared with the actions.
  void SetContextFromControl(const RibbonControl& control);
  void SetContextFromExplorer(const OutlookExplorer& explorer);
  void SetContextFromSelection(const OutlookSelection& selection);
  void SetContextFromAttachmentSelection(const OutlookAttachmentSelection& selection);
  void ClearContext();
  Shareables CountShareables(bool size_check) const;
  // A file name with a supported photo extension and, with the size check, 40000 bytes or more
  // (so signature logos are not offered).
  static bool IsSupportedAttachment(const OutlookAttachment& attachment, bool size_check);

  const OutlookApplication& application() const { return application_; }
  const OutlookItem& current_item() const { return current_item_; }
  const OutlookAttachment& single_attachment() const { return single_attachment_; }
  const OutlookAttachmentSelection& attachment_selection() const { return attachment_selection_; }
  const OutlookAttachments& attachments() const { return attachments_; }

 private:
  void ResolveSelection();
  // Outlook 12's toolbar on the explorer: the share and group buttons.
  void AddToolbar(const OutlookExplorer& explorer);
  // A new temporary button of the controls, enabled and visible, its picture and mask from the
  // bitmap: the caption shows with the icon, or is the tooltip of an icon-only button.
  OfficeCommandBarButton AddButton(const OfficeCommandBarControls& controls,
                                   std::wstring_view caption, P::UINT bitmap, std::int32_t style,
                                   std::wstring_view tag) const;
  // The context-menu events object, created when missing; false when it cannot be.
  bool HasMenuEvents();
  // Without a context menu open, the context is the active explorer's; false without one.
  bool SetToolbarContext();
  // The inline picture selected in the mail editor, as the single attachment. False when
  // there is none to be told: no editor, not exactly one inline shape, a shape that is neither
  // an embedded object nor a linked picture, or no attachment that the shape names.
  bool FindInlinePictureAttachment();

  OutlookApplication application_;
  int version_ = 0;
  RibbonUI ribbon_;
  OfficeCommandBarButton attachment_menu_share_;
  OfficeCommandBarButton item_menu_share_;
  OfficeCommandBarButton item_menu_group_;
  OfficeCommandBar toolbar_;
  OfficeCommandBarButton toolbar_share_;
  OfficeCommandBarButton toolbar_group_;
  InterfacePtr<IMainEvent> main_events_;
  InterfacePtr<ICommandBarEvent> toolbar_events_;
  InterfacePtr<ICommandBarEvent> menu_events_;
  std::map<P::IDispatch*, InterfacePtr<IInspectorEvent>> inspectors_;
  // The context.
  RibbonControl control_;
  OutlookExplorer explorer_;
  OutlookInspector inspector_;
  OutlookSelection selection_;
  OutlookAttachmentSelection attachment_selection_;
  OutlookAttachment single_attachment_;
  OutlookAttachments attachments_;
  OutlookItem current_item_;
};

}  // namespace Quillbeacon::Outlook
