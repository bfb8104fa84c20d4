/*
 * Builds a fake Outlook object model out of host-owned ModelObjects whose members are lambdas.
 * Each object made through New is kept in objects_ and released when the host is destroyed. Items,
 * attachments and address entries also get a FakeMapiObject, which is answered through their
 * "MAPIOBJECT" member. Collections answer Count and a 1-based Item. StartAddIns reads the add-in
 * registry keys, creates and connects each add-in, and StopAddIns disconnects and releases them.
 * Lambdas capture raw pointers to host objects, so every answer is valid only while the host
 * lives.
 */
#include "Helpers/ModelHost.h"

#include <fstream>

#include "LibCommon/Unicode.h"
#include "Platform/Office/Office.h"
#include "Platform/Registry/Registry.h"

namespace Quillbeacon::Testing {

using namespace Platform;

// Releases one reference per entry. Add-ins are released before the model objects they were
// connected to.
ModelHost::~ModelHost() {
  for (IUnknown* add_in : add_ins_)
    add_in->Release();
  for (ModelObject* object : objects_)
    object->Release();
  for (FakeMapiObject* object : mapi_objects_)
    object->Release();
}

namespace {

// A key's text value, or empty.
std::wstring TextValue(HKEY root, const std::wstring& key_name, const wchar_t* value_name) {
  HKEY key{};
  // An unopenable key, a missing value, a value over 4096 bytes or a non-REG_SZ type all give an
  // empty string. A null value name reads the key's default value.
  if (RegOpenKeyExW(root, key_name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  DWORD type = 0;
  std::vector<BYTE> data(4096);
  DWORD size = static_cast<DWORD>(data.size());
  const LSTATUS status = RegQueryValueExW(key, value_name, nullptr, &type, data.data(), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ)
    return {};
  // size is the byte count written, and it is decoded as UTF-16LE.
  std::wstring text = FromUtf16Le(std::string(data.begin(), data.begin() + size));
  // Stored strings usually carry their terminating null, which is dropped here.
  while (!text.empty() && text.back() == L'\0')
    text.pop_back();
  return text;
}

DWORD NumberValue(HKEY root, const std::wstring& key_name, const wchar_t* value_name) {
  HKEY key{};
  if (RegOpenKeyExW(root, key_name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS status =
      RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // Absent and wrong-typed values read as 0, which is never the value 3 that callers look for.
  return status == ERROR_SUCCESS && type == REG_DWORD ? value : 0;
}

// CLSIDFromProgID: the ProgID's current version's CLSID.
bool ClassOf(const std::wstring& prog_id, CLSID& clsid) {
  // Example: ProgID "A.Connect" with CurVer "A.Connect.1" reads its CLSID from
  // "A.Connect.1\CLSID"; without CurVer it reads "A.Connect\CLSID".
  std::wstring versioned = TextValue(HKEY_CLASSES_ROOT, prog_id + L"\\CurVer", nullptr);
  if (versioned.empty())
    versioned = prog_id;
  const std::wstring text = TextValue(HKEY_CLASSES_ROOT, versioned + L"\\CLSID", nullptr);
  // 38 is the length of a braced GUID's text: 32 hex digits, 4 hyphens and 2 braces.
  if (text.size() != 38)
    return false;
  // Any exception while parsing counts as an unresolved class.
  try {
    clsid = MakeGuid(ToUtf8(text));
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

std::vector<ModelHost::LoadedAddIn> ModelHost::StartAddIns(ModelObject* application) {
  const std::wstring add_ins = L"Software\\Microsoft\\Office\\Outlook\\Addins";
  std::vector<LoadedAddIn> loaded;
  HKEY key{};
  if (RegOpenKeyExW(HKEY_CURRENT_USER, add_ins.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return loaded;
  std::vector<std::wstring> names;
  std::wstring name;
  // Names are read until the first failing index, and the key is closed before any add-in is
  // created.
  for (DWORD i = 0; RegEnumKeyExW(key, i, name) == ERROR_SUCCESS; ++i)
    names.push_back(name);
  RegCloseKey(key);
  for (const std::wstring& prog_id : names) {
    CLSID clsid;
    // Only LoadBehavior exactly 3 loads the add-in; a missing value reads as 0 and skips it, as
    // does a ProgID that can't be resolved.
    if (NumberValue(HKEY_CURRENT_USER, add_ins + L"\\" + prog_id, L"LoadBehavior") != 3 ||
        !ClassOf(prog_id, clsid)) {
      continue;
    }
    Office::_IDTExtensibility2* connection = nullptr;
    // A creation failure skips the add-in silently.
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                Office::_IDTExtensibility2::kIid,
                                reinterpret_cast<void**>(&connection)))) {
      continue;
    }
    // add_ins_ owns this reference. connections_ is a second, non-owning list that StopAddIns uses
    // to call OnDisconnection.
    add_ins_.push_back(connection);
    connections_.push_back(connection);
    LoadedAddIn add_in{prog_id, nullptr, L""};
    connection->OnConnection(application, 0, nullptr, nullptr);
    Office::IRibbonExtensibility* ribbon = nullptr;
    if (SUCCEEDED(connection->QueryInterface(Office::IRibbonExtensibility::kIid,
                                             reinterpret_cast<void**>(&ribbon)))) {
      BSTR xml = nullptr;
      // SysFreeString accepts null, so xml is freed even when GetCustomUI failed.
      BSTR id = AllocBstr(L"Microsoft.Outlook.Explorer");
      if (SUCCEEDED(ribbon->GetCustomUI(id, &xml)))
        add_in.ribbon_xml = BstrText(xml);
      SysFreeString(xml);
      SysFreeString(id);
      ribbon->Release();
    }
    // Start-up is reported complete only after the ribbon document was read.
    connection->OnStartupComplete(nullptr);
    IDispatch* callbacks = nullptr;
    if (SUCCEEDED(
            connection->QueryInterface(IDispatch::kIid, reinterpret_cast<void**>(&callbacks)))) {
      // The IDispatch reference is kept by the host. The caller's callbacks pointer holds no
      // reference of its own and stays valid until StopAddIns or destruction.
      add_ins_.push_back(callbacks);
      add_in.callbacks = callbacks;
    }
    // An add-in with no ribbon or no IDispatch is still listed, with empty XML or null callbacks.
    loaded.push_back(std::move(add_in));
  }
  return loaded;
}

void ModelHost::StopAddIns() {
  // The cast is valid because only _IDTExtensibility2 pointers are stored in connections_.
  for (IUnknown* connection : connections_) {
    // ext_dm_UserClosed
    static_cast<Office::_IDTExtensibility2*>(connection)->OnDisconnection(1, nullptr);
  }
  connections_.clear();
  // Releases both the connection and the callback references. Clearing the list keeps the
  // destructor from releasing them again.
  for (IUnknown* add_in : add_ins_)
    add_in->Release();
  add_ins_.clear();
}

ModelObject* ModelHost::New(std::vector<IID> interfaces) {
  // The reference ModelObject::New returns is the one the destructor releases.
  objects_.push_back(ModelObject::New(std::move(interfaces)));
  return objects_.back();
}

void ModelHost::Link(ModelObject* object, std::u16string name, ModelObject* target) {
  object->SetMethod(std::move(name), [target](WORD, const DispatchArguments&, VARIANT* result) {
    // A call without a result slot succeeds, even when the target is null.
    if (result == nullptr)
      return S_OK;
    if (target == nullptr)
      return E_FAIL;  // no such object: the host's call fails
    const Variant value(static_cast<IDispatch*>(target));
    // VariantCopy gives the caller its own reference to the target.
    return VariantCopy(result, &value);
  });
}

ModelObject* ModelHost::Collection(const IID& iid, std::vector<ModelObject*> items) {
  ModelObject* collection = New({iid});
  collection->SetProperty(u"Count", Variant(static_cast<std::int32_t>(items.size())));
  // items is captured by copy, so later changes to the caller's vector don't affect the
  // collection.
  collection->SetMethod(u"Item",
                        [items](WORD, const DispatchArguments& arguments, VARIANT* result) {
                          Variant index;
                          const HRESULT got = arguments.Get(0, VT_I4, index);
                          if (FAILED(got))
                            return got;
                          // Example: with 3 items, indexes 1 to 3 are valid and index 2 answers
                          // items[1]; 0 or 4 gives DISP_E_BADINDEX.
                          if (index.lVal < 1 || static_cast<std::size_t>(index.lVal) > items.size())
                            return DISP_E_BADINDEX;
                          const Variant value(static_cast<IDispatch*>(items[index.lVal - 1]));
                          return result == nullptr ? S_OK : VariantCopy(result, &value);
                        });
  return collection;
}

namespace {

// The "MAPIOBJECT" member answering the object as IUnknown.
void SetMapiObject(ModelObject* object, FakeMapiObject* mapi) {
  object->SetMethod(u"MAPIOBJECT", [mapi](WORD, const DispatchArguments&, VARIANT* result) {
    if (result != nullptr) {
      // The VARIANT is filled directly, so the AddRef is the caller's reference. The host keeps
      // its own reference in mapi_objects_.
      result->vt = VT_UNKNOWN;
      result->punkVal = static_cast<IMAPIProp*>(mapi);
      mapi->AddRef();
    }
    return S_OK;
  });
}

}  // namespace

ModelObject* ModelHost::AddressEntry(const RecipientSpec& spec) {
  ModelObject* entry = New({Outlook::AddressEntry::kIid});
  entry->SetProperty(u"Name", Variant(spec.name));
  entry->SetProperty(u"DisplayType", Variant(spec.display_type));
  entry->SetProperty(u"ID", Variant(spec.id));
  FakeMapiObject* mapi = FakeMapiObject::New();
  mapi_objects_.push_back(mapi);
  mapi->properties.Set(0x39FE, spec.email);  // PR_SMTP_ADDRESS
  // The entry ID bytes are stored only when given.
  if (!spec.entry_id.empty())
    mapi->properties.Set(0x0FFF, std::vector<BYTE>(spec.entry_id.begin(), spec.entry_id.end()));
  SetMapiObject(entry, mapi);
  if (spec.has_members) {
    std::vector<ModelObject*> members;
    for (const auto& member : spec.members)
      members.push_back(AddressEntry(member));
    SetMembers(entry, members);
  }
  return entry;
}

void ModelHost::SetMembers(ModelObject* list, std::vector<ModelObject*> members, int* reads) {
  ModelObject* collection = Collection(Outlook::AddressEntries::kIid, std::move(members));
  list->SetMethod(u"Members", [collection, reads](WORD, const DispatchArguments&, VARIANT* result) {
    // Every call is counted, including those without a result slot.
    if (reads != nullptr)
      ++*reads;
    if (result == nullptr)
      return S_OK;
    const Variant value(static_cast<IDispatch*>(collection));
    return VariantCopy(result, &value);
  });
}

ModelObject* ModelHost::Item(const ItemSpec& spec) {
  ModelObject* item = New({spec.meeting ? Outlook::_MeetingItem::kIid : Outlook::_MailItem::kIid});
  item->SetProperty(u"SenderName", Variant(spec.sender_name));
  item->Events(Outlook::ItemEvents_10);
  FakeMapiObject* mapi = FakeMapiObject::New();
  mapi_objects_.push_back(mapi);
  // Both sender properties are set together, and only for a non-empty address.
  if (!spec.sender_email.empty()) {
    mapi->properties.Set(0x0C1E, std::wstring(L"SMTP"));  // PR_SENDER_ADDRTYPE
    mapi->properties.Set(0x0C1F, spec.sender_email);      // PR_SENDER_EMAIL_ADDRESS
  }
  SetMapiObject(item, mapi);
  std::vector<ModelObject*> attachments;
  for (const auto& attachment_spec : spec.attachments) {
    ModelObject* attachment = New({Outlook::Attachment::kIid});
    attachment->SetProperty(u"FileName", Variant(attachment_spec.file_name));
    attachment->SetProperty(u"Size", Variant(attachment_spec.size));
    // Saves a small stand-in of the attachment's content.
    attachment->SetMethod(u"SaveAsFile",
                          [attachment_spec](WORD, const DispatchArguments& arguments, VARIANT*) {
                            Variant path;
                            const HRESULT got = arguments.Get(0, VT_BSTR, path);
                            if (FAILED(got))
                              return got;
                            // The file holds "photo " followed by the file name in UTF-8. A stream
                            // that fails to open or write gives E_FAIL.
                            std::ofstream file(ToPath(BstrText(path.bstrVal)), std::ios::binary);
                            file << "photo " << ToUtf8(attachment_spec.file_name);
                            return file.good() ? S_OK : E_FAIL;
                          });
    Link(attachment, u"Parent", item);
    FakeMapiObject* attachment_mapi = FakeMapiObject::New();
    mapi_objects_.push_back(attachment_mapi);
    if (!attachment_spec.content_id.empty())
      attachment_mapi->properties.Set(0x3712, attachment_spec.content_id);  // PR_ATTACH_CONTENT_ID
    SetMapiObject(attachment, attachment_mapi);
    attachments.push_back(attachment);
  }
  // The collection is built only after every attachment exists, so it lists them all.
  Link(item, u"Attachments", Collection(Outlook::Attachments::kIid, attachments));
  std::vector<ModelObject*> recipients;
  for (const auto& recipient_spec : spec.recipients) {
    ModelObject* recipient = New({Outlook::Recipient::kIid});
    recipient->SetProperty(u"Name", Variant(recipient_spec.name));
    recipient->SetProperty(u"Type", Variant(recipient_spec.type));
    recipient->SetProperty(u"DisplayType", Variant(recipient_spec.display_type));
    // Each recipient gets its own address entry, built from the same spec.
    Link(recipient, u"AddressEntry", AddressEntry(recipient_spec));
    recipients.push_back(recipient);
  }
  Link(item, u"Recipients", Collection(Outlook::Recipients::kIid, recipients));
  return item;
}

ModelObject* ModelHost::AttachmentsOf(ModelObject* item) {
  Variant value;
  InvokeByName(item, u"Attachments", DISPATCH_METHOD, {}, &value);
  // No reference is kept here. The pointer stays valid because the host owns the collection.
  return static_cast<ModelObject*>(value.pdispVal);
}

ModelObject* ModelHost::Selection(const std::vector<ModelObject*>& items) {
  return Collection(Outlook::Selection::kIid, items);
}

ModelObject* ModelHost::AttachmentSelection(ModelObject* item,
                                            const std::vector<std::int32_t>& indexes) {
  ModelObject* all = AttachmentsOf(item);
  std::vector<ModelObject*> chosen;
  for (std::int32_t index : indexes) {
    Variant value;
    // indexes are 1-based, as Item expects.
    InvokeByName(all, u"Item", DISPATCH_METHOD, {Variant(index)}, &value);
    chosen.push_back(static_cast<ModelObject*>(value.pdispVal));
  }
  ModelObject* selection = Collection(Outlook::_AttachmentSelection::kIid, chosen);
  Link(selection, u"Parent", item);
  return selection;
}

ModelObject* ModelHost::Explorer(ModelObject* selection) {
  ModelObject* explorer = New({Outlook::_Explorer::kIid});
  explorer->Events(Outlook::ExplorerEvents_10);
  Link(explorer, u"Selection", selection);
  return explorer;
}

void ModelHost::Select(ModelObject* explorer, ModelObject* selection) {
  Link(explorer, u"Selection", selection);
}

ModelObject* ModelHost::Member(ModelObject* object, std::u16string_view name) {
  Variant value;
  InvokeByName(object, name, DISPATCH_PROPERTYGET, {}, &value);
  // A non-object answer gives null.
  return value.vt == VT_DISPATCH ? static_cast<ModelObject*>(value.pdispVal) : nullptr;
}

ModelObject* ModelHost::CommandBar() {
  ModelObject* bar = New({Office::CommandBar::kIid});
  bar->SetProperty(u"Visible", Variant(false));
  ModelObject* controls = New({Office::CommandBarControls::kIid});
  controls->SetMethod(
      u"Add", [this, bar](WORD, const DispatchArguments& arguments, VARIANT* result) {
        Variant type;
        const HRESULT got = arguments.Get(0, VT_I4, type);
        if (FAILED(got))
          return got;
        ModelObject* control = nullptr;
        // A button's properties are created with empty values, and its events are set up.
        if (type.lVal == Office::msoControlButton) {
          control = New({Office::CommandBarControl::kIid, Office::_CommandBarButton::kIid});
          for (const char16_t* name : {u"Caption", u"TooltipText", u"Tag", u"Style", u"Picture",
                                       u"Mask", u"Enabled", u"Visible", u"BeginGroup"}) {
            control->SetProperty(name, Variant());
          }
          control->Events(Office::_CommandBarButtonEvents);
        } else if (type.lVal == Office::msoControlPopup) {
          control = New({Office::CommandBarControl::kIid, Office::CommandBarPopup::kIid});
          for (const char16_t* name : {u"Caption", u"Enabled", u"Visible"})
            control->SetProperty(name, Variant());
          // A popup's CommandBar is a new bar with its own Controls, so popups can nest.
          Link(control, u"CommandBar", CommandBar());
        } else {
          // Any other control type fails, and nothing is created.
          return E_INVALIDARG;
        }
        // Records the control under its bar for Children.
        children_[bar].push_back(control);
        const Variant value(static_cast<IDispatch*>(control));
        return result == nullptr ? S_OK : VariantCopy(result, &value);
      });
  Link(bar, u"Controls", controls);
  return bar;
}

void ModelHost::GiveCommandBars(ModelObject* explorer) {
  ModelObject* bars = New({Office::_CommandBars::kIid});
  bars->SetMethod(
      u"Add", [this, explorer](WORD, const DispatchArguments& arguments, VARIANT* result) {
        Variant name;
        const HRESULT got = arguments.Get(0, VT_BSTR, name);
        if (FAILED(got))
          return got;
        ModelObject* bar = CommandBar();
        bar->SetProperty(u"Name", name);
        // Arguments 1 to 3 set Position, MenuBar and Temporary, and later ones are ignored.
        // VT_ERROR marks an omitted optional argument, so Add("Tools", VT_ERROR, true) sets only
        // MenuBar.
        for (UINT i = 1; i < arguments.Count(); ++i) {
          static constexpr const char16_t* kNames[] = {u"", u"Position", u"MenuBar", u"Temporary"};
          if (i < 4 && arguments.At(i)->vt != VT_ERROR)
            bar->SetProperty(kNames[i], *static_cast<const Variant*>(arguments.At(i)));
        }
        children_[explorer].push_back(bar);
        bar->SetMethod(u"Delete", [this, explorer, bar](WORD, const DispatchArguments&, VARIANT*) {
          // Deleting only removes the bar from the explorer's children; the host still owns the
          // object.
          std::erase(children_[explorer], bar);
          return S_OK;
        });
        const Variant value(static_cast<IDispatch*>(bar));
        return result == nullptr ? S_OK : VariantCopy(result, &value);
      });
  Link(explorer, u"CommandBars", bars);
}

ModelObject* ModelHost::Inspector(ModelObject* item) {
  ModelObject* inspector = New({Outlook::_Inspector::kIid});
  Link(inspector, u"CurrentItem", item);
  return inspector;
}

ModelObject* ModelHost::OpenInEditor(ModelObject* item,
                                     const std::vector<InlineShapeSpec>& selected) {
  std::vector<ModelObject*> shapes;
  for (const auto& spec : selected) {
    ModelObject* shape = New({Word::InlineShape::kIid});
    shape->SetProperty(u"Type", Variant(spec.type));
    if (spec.type == Word::wdInlineShapeLinkedPicture) {
      ModelObject* link = New({Word::LinkFormat::kIid});
      link->SetProperty(u"SourceName", Variant(spec.source));
      Link(shape, u"LinkFormat", link);
    } else {
      Link(shape, u"LinkFormat", nullptr);  // Word fails the call for a shape without a link
    }
    // The Field object is made only for a positive field index; otherwise the call fails, as
    // LinkFormat's does.
    if (spec.field_index > 0) {
      ModelObject* field = New({Word::Field::kIid});
      field->SetProperty(u"Index", Variant(spec.field_index));
      Link(shape, u"Field", field);
    } else {
      Link(shape, u"Field", nullptr);
    }
    shapes.push_back(shape);
  }
  // Chain of members: the item's GetInspector, the inspector's WordEditor, the document's
  // Application, Word's Selection, and then InlineShapes.
  ModelObject* selection = New({Word::Selection::kIid});
  Link(selection, u"InlineShapes", Collection(Word::InlineShapes::kIid, shapes));
  ModelObject* word = New({Word::_Application::kIid});
  Link(word, u"Selection", selection);
  ModelObject* document = New({Word::_Document::kIid});
  Link(document, u"Application", word);
  ModelObject* inspector = Inspector(item);
  Link(inspector, u"WordEditor", document);
  Link(item, u"GetInspector", inspector);
  return inspector;
}

ModelObject* ModelHost::Application(const std::wstring& version, ModelObject* explorer) {
  ModelObject* application = New({Outlook::_Application::kIid});
  application->Events(Outlook::ApplicationEvents_11);
  application->SetProperty(u"Version", Variant(version));
  Link(application, u"ActiveExplorer", explorer);
  ModelObject* inspectors = New({Outlook::_Inspectors::kIid});
  inspectors->Events(Outlook::InspectorsEvents);
  Link(application, u"Inspectors", inspectors);
  return application;
}

ModelObject* ModelHost::Control(const std::wstring& id, ModelObject* context) {
  ModelObject* control = New({Office::IRibbonControl::kIid});
  control->SetProperty(u"Id", Variant(id));
  Link(control, u"Context", context);
  return control;
}

ModelObject* ModelHost::Ribbon(int* invalidations) {
  ModelObject* ribbon = New({Office::IRibbonUI::kIid});
  ribbon->SetMethod(u"Invalidate", [invalidations](WORD, const DispatchArguments&, VARIANT*) {
    // The counter must outlive the ribbon, because each Invalidate increments it through the
    // pointer.
    ++*invalidations;
    return S_OK;
  });
  return ribbon;
}

}  // namespace Quillbeacon::Testing
