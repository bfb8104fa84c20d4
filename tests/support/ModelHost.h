#pragma once
// The model host: the part of Outlook's object model that the add-in sees, built from plain
// descriptions. The host owns every object it makes (one reference each, released with it);
// links back to a parent are not references, so no cycle keeps anything alive.

#include <cstdint>
#include <string>
#include <vector>

#include "support/OfficeModel.h"

namespace Quillbeacon::Testing {

struct AttachmentSpec {
  std::wstring file_name;
  std::int32_t size = 0;
};

struct ItemSpec {
  bool meeting = false;
  std::wstring sender_name;
  std::vector<AttachmentSpec> attachments;
  // Recipients' display types (1 and 5 are distribution lists).
  std::vector<std::int32_t> recipients;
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
  ModelObject* Inspector(ModelObject* item);
  ModelObject* Application(const std::wstring& version, ModelObject* explorer);
  ModelObject* Control(const std::wstring& id, ModelObject* context);
  // The ribbon: counts its invalidations.
  ModelObject* Ribbon(int* invalidations);

 private:
  // A collection with Count and Item(1-based index).
  ModelObject* Collection(const Platform::IID& iid, std::vector<ModelObject*> items);
  // A member answering the object (not held by the answering object).
  static void Link(ModelObject* object, std::u16string name, ModelObject* target);

  std::vector<ModelObject*> objects_;
};

}  // namespace Quillbeacon::Testing
