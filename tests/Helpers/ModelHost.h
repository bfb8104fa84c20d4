#pragma once
// The model host: the part of Outlook's object model that the add-in sees, built from plain
// descriptions. The host owns every object it makes (one reference each, released with it);
// links back to a parent are not references, so no cycle keeps anything alive.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Helpers/OfficeModel.h"

namespace Quillbeacon::Testing {

struct AttachmentSpec {
  AttachmentSpec(std::wstring file_name, std::int32_t size, std::wstring content_id = {})
      : file_name(std::move(file_name)), size(size), content_id(std::move(content_id)) {}
  std::wstring file_name;
  std::int32_t size = 0;
  std::wstring content_id;  // what a linked picture in the mail's text names it by
};

// A picture in the mail editor's text: Word's inline-shape type (1 an embedded object, 3 a
// picture, 4 a linked picture), the source a linked one names, the position in the item's
// attachments that an embedded one's field gives (0: no field).
struct InlineShapeSpec {
  std::int32_t type = 0;
  std::wstring source;
  std::int32_t field_index = 0;
};

// A recipient, or a member of a list. Display types 1 and 5 are distribution lists, whose
// members (when `has_members`) are listed; a list's `id` is its entry identifier's text and
// `entry_id` its bytes.
struct RecipientSpec {
  std::wstring name;
  std::int32_t display_type = 0;
  std::wstring email;     // an SMTP address
  std::int32_t type = 1;  // to, cc, bcc: 1, 2, 3
  bool has_members = false;
  std::vector<RecipientSpec> members;
  std::wstring id;
  std::vector<std::uint8_t> entry_id;
};

// A person (display type 0 unless given) and a list (with its members, or with none readable
// when `members` is null).
inline RecipientSpec Person(std::wstring name, std::wstring email, std::int32_t type = 1,
                            std::int32_t display_type = 0) {
  RecipientSpec spec;
  spec.name = std::move(name);
  spec.email = std::move(email);
  spec.type = type;
  spec.display_type = display_type;
  return spec;
}
inline RecipientSpec List(std::wstring name, std::wstring id, std::int32_t type,
                          std::vector<RecipientSpec> members, std::int32_t display_type = 1) {
  RecipientSpec spec = Person(std::move(name), L"", type, display_type);
  spec.id = std::move(id);
  spec.has_members = true;
  spec.members = std::move(members);
  return spec;
}

struct ItemSpec {
  bool meeting = false;
  std::wstring sender_name;
  std::wstring sender_email;  // an SMTP sender's address
  std::vector<AttachmentSpec> attachments;
  std::vector<RecipientSpec> recipients;
};

class ModelHost {
 public:
  ModelHost() = default;
  ~ModelHost();
  ModelHost(const ModelHost&) = delete;
  ModelHost& operator=(const ModelHost&) = delete;

  // An object the host owns.
  ModelObject* New(std::vector<Platform::IID> interfaces = {});

  ModelObject* Item(const ItemSpec& spec);
  // The item's attachments (the collection answered by its "Attachments").
  ModelObject* AttachmentsOf(ModelObject* item);
  ModelObject* Selection(const std::vector<ModelObject*>& items);
  ModelObject* AttachmentSelection(ModelObject* item, const std::vector<std::int32_t>& indexes);
  ModelObject* Explorer(ModelObject* selection);
  // What the explorer shows from now on.
  static void Select(ModelObject* explorer, ModelObject* selection);
  ModelObject* Inspector(ModelObject* item);
  // The item is open: its GetInspector answers an inspector whose mail editor has the shapes
  // selected.
  ModelObject* OpenInEditor(ModelObject* item, const std::vector<InlineShapeSpec>& selected);
  // The application has an inspectors collection (the source of new inspectors).
  ModelObject* Application(const std::wstring& version, ModelObject* explorer);
  ModelObject* Control(const std::wstring& id, ModelObject* context);
  // A command bar (a toolbar or a context menu): its Controls' Add makes buttons (type 1), which
  // are sources of clicks, and popups (type 10), whose CommandBar is a bar of its own. The
  // explorer's command bars (Outlook 12) make such bars with Add.
  ModelObject* CommandBar();
  void GiveCommandBars(ModelObject* explorer);
  // The bars added to an explorer, the controls added to a bar.
  const std::vector<ModelObject*>& Children(ModelObject* parent) { return children_[parent]; }
  // A member's object (the answer of a get or a call without arguments), not held.
  static ModelObject* Member(ModelObject* object, std::u16string_view name);
  // The ribbon: counts its invalidations.
  ModelObject* Ribbon(int* invalidations);

  // Starts the add-ins as Outlook does: each key under the current user's
  // "Software\Microsoft\Office\Outlook\Addins" with LoadBehavior 3 names a ProgID, which the
  // classes root resolves to a class; the class is created through CoCreateInstance, connected
  // (OnConnection with the application), asked for its ribbon document and told that start-up
  // is complete. Answers the add-ins' IDispatch (the ribbon callbacks), which the host keeps
  // until it ends, and their ribbon documents.
  struct LoadedAddIn {
    std::wstring prog_id;
    Platform::IDispatch* callbacks = nullptr;
    std::wstring ribbon_xml;
  };
  std::vector<LoadedAddIn> StartAddIns(ModelObject* application);
  // Turns the started add-ins off as the user does in the host's add-in list: each is told
  // that it is disconnected and released.
  void StopAddIns();

  // An address entry as a recipient's (a list with its members); a list's members made
  // anew, counting each read of them in `reads` when given.
  ModelObject* AddressEntry(const RecipientSpec& spec);
  void SetMembers(ModelObject* list, std::vector<ModelObject*> members, int* reads = nullptr);

 private:
  // A collection with Count and Item(1-based index).
  ModelObject* Collection(const Platform::IID& iid, std::vector<ModelObject*> items);
  // A member answering the object (not held by the answering object).
  static void Link(ModelObject* object, std::u16string name, ModelObject* target);

  std::vector<ModelObject*> objects_;
  std::map<ModelObject*, std::vector<ModelObject*>> children_;
  std::vector<Platform::IUnknown*> add_ins_;
  std::vector<Platform::IUnknown*> connections_;  // the started add-ins' connection sides
  std::vector<FakeMapiObject*> mapi_objects_;
};

}  // namespace Quillbeacon::Testing
