// The controller's two actions: sharing photos as bundles and people as a group, through the
// companion channel.
#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "LibCommon/Unicode.h"
#include "LibPlugin/PluginCommon.h"
#include "LibWin32/Uuid.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Posix/PrivateFile.h"
#include "Plugins/Outlook/AddIn.h"
#include "Plugins/Outlook/EntryId.h"
#include "Plugins/Outlook/Ribbon.h"

namespace Quillbeacon::Outlook {
namespace {

using namespace Platform;
namespace fs = std::filesystem;

// Lists without a key inside lists are followed this deep at most: a host that answers a new
// object for every reach of such a list would otherwise have it expanded for ever.
constexpr int kMaxListDepth = 8;

bool IsList(std::int32_t display_type) {
  return display_type == 1 || display_type == 5;
}

// Where the photos saved from mails wait for the program: a folder of the user's alone (the
// shared temporary folder would show them to every local user). Empty when it cannot be made.
fs::path SavedPhotosFolder() {
  if (GetRuntimeFolder().empty())  // made and checked first: the folder goes inside it
    return {};
  const fs::path folder = HandedOverPhotosFolder();
  return MakePrivateFolder(folder) ? folder : fs::path();
}

void Remove(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool IsInlinePictureControl(std::wstring_view id) {
  return id == kContextMenuInlinePicture || id == kContextMenuReadOnlyMailPictureTable;
}

}  // namespace

void OutlookAddIn::ShareAttachment(const OutlookAttachment& attachment) {
  fs::path path;
  try {
    const fs::path folder = SavedPhotosFolder();
    if (folder.empty())
      return;
    path = folder / (ToUtf8(Win32::UuidToStringW(Win32::UuidCreate())) + ".jpg");
    // Made for the user alone before the host writes into it, which keeps its mode.
    if (!OpenPrivateFile(path.c_str(), O_WRONLY | O_EXCL)) {
      path.clear();
      return;
    }
    if (FAILED(attachment.SaveAsFile(FromPath(path))) ||
        SendBundleToQuillbeacon(CreateBundleForPhotos({FromPath(path)}, L"Outlook")) ==
            kDataRefused)
      Remove(path);  // the program never takes it
  } catch (...) {
    // Dropped: the next attachment is still tried.
    if (!path.empty())
      Remove(path);
  }
}

void OutlookAddIn::SharePhotos(bool size_check) {
  try {
    const auto share_each = [&](const auto& collection) {
      for (std::int32_t i = 1, count = collection.Count(); i <= count; ++i) {
        const OutlookAttachment attachment = collection.Item(i);
        if (IsSupportedAttachment(attachment, size_check))
          ShareAttachment(attachment);
      }
    };
    if (single_attachment_) {
      if (IsSupportedAttachment(single_attachment_, size_check))
        ShareAttachment(single_attachment_);
    } else if (attachment_selection_) {
      share_each(attachment_selection_);
    } else if (attachments_) {
      share_each(attachments_);
    }
  } catch (...) {
  }
  ClearContext();
}

bool OutlookAddIn::FindInlinePictureAttachment() {
  OutlookInspector inspector = inspector_;
  if (!inspector) {
    inspector = OutlookMailItem(current_item_.dispatch()).GetInspector();
    if (!inspector)
      inspector = OutlookMeetingItem(current_item_.dispatch()).GetInspector();
  }
  if (!inspector)
    return false;
  const WordInlineShapes shapes = inspector.WordEditor().Application().Selection().InlineShapes();
  if (shapes.Count() != 1)
    return false;
  const WordInlineShape shape = shapes.Item(1);
  const OutlookAttachments attachments = current_item_.Attachments();
  const std::int32_t type = shape.Type();
  if (type == 4) {  // a linked picture: its source names the attachment's content id
    const std::wstring source = shape.LinkFormat().SourceName();
    for (std::int32_t i = 1, count = attachments.Count(); i <= count; ++i) {
      const OutlookAttachment attachment = attachments.Item(i);
      if (attachment.GetContentId() == source) {
        single_attachment_ = attachment;
        break;
      }
    }
  } else if (type == 1) {  // an embedded object: its field gives the attachment's position
    const WordField field = shape.Field();
    if (field)
      single_attachment_ = attachments.Item(field.Index());
  }
  return static_cast<bool>(single_attachment_);
}

void OutlookAddIn::SharePhotoFromRibbon(IDispatch* control) {
  try {
    SetContextFromControl(RibbonControl(control));
    const std::wstring id = control_.Id();
    bool size_check = false;
    if (id == kMailShare || id == kTabMail || id == kTabNewMailMessage || id == kTabReadMessage ||
        id == kTabAttachments || id == kContextMenuMailItem) {
      size_check = true;
    } else if (id != kContextMenuAttachments && !IsInlinePictureControl(id)) {
      ClearContext();
      return;
    }
    // The user chose one picture: when it cannot be told, nothing is shared rather than every
    // photo of the mail.
    if (IsInlinePictureControl(id) && (!current_item_ || !FindInlinePictureAttachment())) {
      ClearContext();
      return;
    }
    SharePhotos(size_check);
  } catch (...) {
    ClearContext();
  }
}

json::Object OutlookAddIn::MakeContact(const std::wstring& name, const std::wstring& email,
                                       const std::wstring& type) {
  json::Object contact;
  contact[L"name"] = name;
  contact[L"email"] = email;
  contact[L"type"] = type;
  return contact;
}

bool VisitedLists::Insert(const std::wstring& key, IUnknown* list) {
  if (!key.empty())
    return keys_.insert(key).second;
  InterfacePtr<IUnknown> identity;
  if (list == nullptr || FAILED(list->QueryInterface(IUnknown::kIid, identity.Receive())) ||
      !identity) {
    return true;  // nothing to recognise it by
  }
  IUnknown* const address = identity.get();
  return objects_.emplace(address, std::move(identity)).second;
}

json::Object OutlookAddIn::AddListMembers(const OutlookAddressEntry& entry,
                                          const std::wstring& type, VisitedLists& visited,
                                          int depth) {
  if (!IsList(entry.DisplayType()))
    return MakeContact(entry.Name(), entry.GetSmtpAddress(), type);
  // The same list reached through different paths differs only in the trailing bytes of its
  // identifier, which the key leaves out.
  const std::vector<std::uint8_t> bytes = entry.GetEntryIdBytes();
  const std::size_t trailing = ParseEntryId(bytes.size(), bytes.data()).trailing.size();
  std::wstring key = entry.ID();
  key.resize(key.size() > 2 * trailing ? key.size() - 2 * trailing : 0);
  if (key.empty() && depth >= kMaxListDepth)
    return {};
  if (!visited.Insert(key, entry.dispatch()))
    return {};
  json::Object contact = MakeContact(entry.Name(), entry.GetSmtpAddress(), type);
  const OutlookAddressEntries members = entry.Members();
  if (!members)
    return contact;
  json::Array collected;
  for (std::int32_t i = 1, count = members.Count(); i <= count; ++i) {
    json::Object member = AddListMembers(members.Item(i), type, visited, depth + 1);
    if (!member.Empty())
      collected.Insert(member);
  }
  if (collected.Empty())
    return {};
  contact[L"members"] = collected;
  return contact;
}

void OutlookAddIn::CreateGroup() {
  try {
    if (!current_item_) {
      ClearContext();
      return;
    }
    json::Array contacts;
    contacts.Insert(
        MakeContact(current_item_.SenderName(), current_item_.GetSenderSmtpAddress(), L"from"));
    VisitedLists visited;
    const OutlookRecipients recipients = current_item_.Recipients();
    for (std::int32_t i = 1, count = recipients.Count(); i <= count; ++i) {
      const OutlookRecipient recipient = recipients.Item(i);
      const std::int32_t kind = recipient.Type();
      const std::wstring type = kind == 1 ? L"to" : kind == 2 ? L"cc" : kind == 3 ? L"bcc" : L"";
      const OutlookAddressEntry entry = recipient.AddressEntry();
      if (IsList(recipient.DisplayType())) {
        if (entry) {
          json::Object list = AddListMembers(entry, type, visited);
          if (!list.Empty())
            contacts.Insert(list);
        }
      } else {
        contacts.Insert(MakeContact(recipient.Name(), entry.GetSmtpAddress(), type));
      }
    }
    json::Object group;
    group[L"contacts"] = contacts;
    SendDataToQuillbeacon(group, kGroupKind);
  } catch (...) {
    // The group is lost; Outlook must not see the failure.
  }
  ClearContext();
}

void OutlookAddIn::CreateGroupFromRibbon(IDispatch* control) {
  try {
    SetContextFromControl(RibbonControl(control));
    if (control_.Id() == kMailCreateGroup && current_item_) {
      CreateGroup();
      return;
    }
  } catch (...) {
  }
  ClearContext();
}

}  // namespace Quillbeacon::Outlook
