#include "support/ModelHost.h"

#include "Platform/Office/Office.h"

namespace Quillbeacon::Testing {

using namespace Platform;

ModelHost::~ModelHost() {
  for (ModelObject* object : objects_)
    object->Release();
}

ModelObject* ModelHost::New(std::vector<IID> interfaces) {
  objects_.push_back(ModelObject::New(std::move(interfaces)));
  return objects_.back();
}

void ModelHost::Link(ModelObject* object, std::u16string name, ModelObject* target) {
  object->SetMethod(std::move(name), [target](WORD, const DispatchArguments&, VARIANT* result) {
    if (result == nullptr)
      return S_OK;
    if (target == nullptr)
      return E_FAIL;  // no such object: the host's call fails
    const Variant value(static_cast<IDispatch*>(target));
    return VariantCopy(result, &value);
  });
}

ModelObject* ModelHost::Collection(const IID& iid, std::vector<ModelObject*> items) {
  ModelObject* collection = New({iid});
  collection->SetProperty(u"Count", Variant(static_cast<std::int32_t>(items.size())));
  collection->SetMethod(u"Item", [items](WORD, const DispatchArguments& arguments, VARIANT* result) {
    Variant index;
    const HRESULT got = arguments.Get(0, VT_I4, index);
    if (FAILED(got))
      return got;
    if (index.lVal < 1 || static_cast<std::size_t>(index.lVal) > items.size())
      return DISP_E_BADINDEX;
    const Variant value(static_cast<IDispatch*>(items[index.lVal - 1]));
    return result == nullptr ? S_OK : VariantCopy(result, &value);
  });
  return collection;
}

ModelObject* ModelHost::Item(const ItemSpec& spec) {
  ModelObject* item = New({spec.meeting ? Outlook::_MeetingItem::kIid : Outlook::_MailItem::kIid});
  item->SetProperty(u"SenderName", Variant(spec.sender_name));
  std::vector<ModelObject*> attachments;
  for (const auto& attachment_spec : spec.attachments) {
    ModelObject* attachment = New({Outlook::Attachment::kIid});
    attachment->SetProperty(u"FileName", Variant(attachment_spec.file_name));
    attachment->SetProperty(u"Size", Variant(attachment_spec.size));
    Link(attachment, u"Parent", item);
    attachments.push_back(attachment);
  }
  Link(item, u"Attachments", Collection(Outlook::Attachments::kIid, attachments));
  std::vector<ModelObject*> recipients;
  for (std::int32_t type : spec.recipients) {
    ModelObject* recipient = New({Outlook::Recipient::kIid});
    recipient->SetProperty(u"DisplayType", Variant(type));
    recipients.push_back(recipient);
  }
  Link(item, u"Recipients", Collection(Outlook::Recipients::kIid, recipients));
  return item;
}

ModelObject* ModelHost::AttachmentsOf(ModelObject* item) {
  Variant value;
  InvokeByName(item, u"Attachments", DISPATCH_METHOD, {}, &value);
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
    InvokeByName(all, u"Item", DISPATCH_METHOD, {Variant(index)}, &value);
    chosen.push_back(static_cast<ModelObject*>(value.pdispVal));
  }
  ModelObject* selection = Collection(Outlook::_AttachmentSelection::kIid, chosen);
  Link(selection, u"Parent", item);
  return selection;
}

ModelObject* ModelHost::Explorer(ModelObject* selection) {
  ModelObject* explorer = New({Outlook::_Explorer::kIid});
  Link(explorer, u"Selection", selection);
  return explorer;
}

ModelObject* ModelHost::Inspector(ModelObject* item) {
  ModelObject* inspector = New({Outlook::_Inspector::kIid});
  Link(inspector, u"CurrentItem", item);
  return inspector;
}

ModelObject* ModelHost::Application(const std::wstring& version, ModelObject* explorer) {
  ModelObject* application = New({Outlook::_Application::kIid});
  application->SetProperty(u"Version", Variant(version));
  Link(application, u"ActiveExplorer", explorer);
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
    ++*invalidations;
    return S_OK;
  });
  return ribbon;
}

}  // namespace Quillbeacon::Testing
