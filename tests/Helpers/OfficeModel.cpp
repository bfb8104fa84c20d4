/*
 * Implements the model host's automation object and the fake MAPI object. A ModelObject keeps its
 * members in a list, where a member's id is its index plus one and a member is added the first
 * time a name is set; Invoke then sends a call to the handler, a property put or a property get.
 * Event connection points live in a separately counted container that is created on first use. The
 * object holds one reference to that container and disconnects every sink when it is destroyed.
 * FakeMapiObject can return a set failure from GetProps and resolves named properties from its
 * map.
 */
#include "Helpers/OfficeModel.h"

namespace Quillbeacon::Testing {

using namespace Platform;

ModelObject* ModelObject::New(std::vector<IID> interfaces) {
  return new ModelObject(std::move(interfaces));
}

// Names are matched exactly here, so "Name" and "name" become two members.
ModelObject::Member& ModelObject::Find(std::u16string_view name) {
  for (auto& member : members_) {
    if (member.name == name)
      return member;
  }
  members_.push_back(Member{std::u16string(name), Variant(), nullptr});
  return members_.back();
}

void ModelObject::SetProperty(std::u16string name, const Variant& value) {
  Member& member = Find(name);
  member.value = value;
  // Clearing the handler turns a method back into a property.
  member.handler = nullptr;
}

void ModelObject::SetMethod(std::u16string name, Handler handler) {
  // The stored value is kept and is simply not used while a handler is set.
  Find(name).handler = std::move(handler);
}

// Never adds a member. The pointer points into members_ and may move when a later member is added.
const Variant* ModelObject::Property(std::u16string_view name) const {
  for (const auto& member : members_) {
    if (member.name == name)
      return &member.value;
  }
  return nullptr;
}

// The connection points of a model object.
class ModelObject::EventSources final : public ComObject<IConnectionPointContainer> {
 public:
  // Matches each point by asking it for its interface.
  ConnectionPoint* Find(const IID& iid) {
    for (ConnectionPoint* point : points_) {
      IID answered{};
      if (SUCCEEDED(point->GetConnectionInterface(&answered)) && answered == iid)
        return point;
    }
    return nullptr;
  }
  ConnectionPoint* Add(const IID& iid) {
    // The container keeps this reference until Disconnect.
    points_.push_back(new ConnectionPoint(this, iid));
    return points_.back();
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (point == nullptr)
      return E_POINTER;
    *point = Find(iid);
    if (*point == nullptr)
      return CONNECT_E_NOCONNECTION;
    (*point)->AddRef();
    return S_OK;
  }
  // The object going away: every sink is dropped.
  void Disconnect() {
    for (ConnectionPoint* point : points_) {
      point->Disconnect();
      point->Release();
    }
    // Clearing the list makes a second call, from the destructor, do nothing.
    points_.clear();
  }

 private:
  ~EventSources() override { Disconnect(); }
  std::vector<ConnectionPoint*> points_;
};

ModelObject::~ModelObject() {
  if (sources_ != nullptr) {
    sources_->Disconnect();
    sources_->Release();
  }
}

ConnectionPoint* ModelObject::Events(const IID& iid) {
  if (sources_ == nullptr)
    sources_ = new EventSources();
  ConnectionPoint* point = sources_->Find(iid);
  // Makes at most one point per interface id.
  return point != nullptr ? point : sources_->Add(iid);
}

HRESULT ModelObject::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  // The container is a separate object, so it is offered only once Events has made it.
  if (iid == IConnectionPointContainer::kIid && sources_ != nullptr) {
    *object = static_cast<IConnectionPointContainer*>(sources_);
    sources_->AddRef();
    return S_OK;
  }
  // Every claimed id gets the same IDispatch pointer.
  bool answers = iid == IUnknown::kIid || iid == IDispatch::kIid;
  for (const auto& claimed : interfaces_)
    answers = answers || claimed == iid;
  if (!answers)
    return E_NOINTERFACE;
  *object = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

HRESULT ModelObject::GetTypeInfoCount(UINT* count) {
  *count = 0;
  return S_OK;
}

HRESULT ModelObject::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  *info = nullptr;
  return E_NOTIMPL;
}

HRESULT ModelObject::GetIDsOfNames(REFIID, OLECHAR** names, UINT count, LCID, DISPID* ids) {
  // Rebuilt on each call from the members in order, so the ids match Invoke's index + 1.
  std::vector<DispatchMember> table;
  for (std::size_t i = 0; i < members_.size(); ++i)
    table.push_back({members_[i].name, static_cast<DISPID>(i + 1)});
  return LookUpDispatchNames(table, names, count, ids);
}

HRESULT ModelObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters,
                            VARIANT* result, EXCEPINFO*, UINT*) {
  if (result != nullptr)
    VariantInit(result);
  // Ids start at 1, so 0 and negative ids are rejected.
  if (id < 1 || static_cast<std::size_t>(id) > members_.size())
    return DISP_E_MEMBERNOTFOUND;
  // Held: a handler may drop the last other reference.
  AddRef();
  Member& member = members_[id - 1];
  const DispatchArguments arguments(parameters);
  HRESULT answer = S_OK;
  if (member.handler) {
    // A copy, because the handler may add or replace members and so move or change `member`;
    // `member` is not touched after the call.
    Handler handler = member.handler;
    answer = ComEntry([&] { return handler(flags, arguments, result); });
  } else if ((flags & DISPATCH_PROPERTYPUT) != 0) {
    // The value to put is the last argument; when At finds none, the put fails with
    // DISP_E_PARAMNOTFOUND.
    const VARIANT* value = arguments.At(arguments.Count() - 1);
    answer = value == nullptr ? DISP_E_PARAMNOTFOUND : VariantCopy(&member.value, value);
  } else if (result != nullptr) {
    answer = VariantCopy(result, &member.value);
  }
  Release();
  return answer;
}

HRESULT FakeMapiObject::GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                                 SPropValue** values) {
  // Both outputs are cleared before the set failure is returned.
  if (FAILED(get_props_failure)) {
    *count = 0;
    *values = nullptr;
    return get_props_failure;
  }
  return GetPropertiesOf(properties, tags, flags, count, values);
}

HRESULT FakeMapiObject::GetIDsFromNames(ULONG count, MAPINAMEID** requested, ULONG,
                                        SPropTagArray** tags) {
  std::vector<ULONG> answer;
  bool missing = false;
  for (ULONG i = 0; i < count; ++i) {
    // The key is the GUID in string form paired with the numeric id; for example, two requests
    // with one unknown give a tag array holding the property's PT_UNSPECIFIED tag and
    // PROP_TAG(PT_ERROR, 0), and the answer MAPI_W_ERRORS_RETURNED.
    const auto found = names.find({GuidString(*requested[i]->lpguid), requested[i]->Kind.lID});
    missing = missing || found == names.end();
    answer.push_back(found == names.end() ? PROP_TAG(PT_ERROR, 0)
                                          : PROP_TAG(PT_UNSPECIFIED, found->second));
  }
  // The array always has one tag per request, missing ones included.
  const HRESULT made = NewTagArray(answer, tags);
  if (FAILED(made))
    return made;
  return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

}  // namespace Quillbeacon::Testing
