// An in-process server for the tests: it exports DllGetClassObject and nothing else of note.
#include "ComTestServer.h"

namespace Quillbeacon::Testing {
namespace {

using namespace Platform;

// Maps the name "Twice" to kTwiceId, the id Call then receives.
constexpr DispatchMember kMembers[] = {{u"Twice", kTwiceId}};

// Twice(n) answers 2n.
class Doubler final : public ComObject<DispatchImpl<IDispatch>> {
 protected:
  std::span<const DispatchMember> Members() const override { return kMembers; }
  HRESULT Call(DISPID, WORD, const DispatchArguments& arguments, VARIANT* result) override {
    Variant value;
    // Converts argument 0 to VT_I4, so a missing or unconvertible argument fails with Get's own
    // HRESULT.
    const HRESULT got = arguments.Get(0, VT_I4, value);
    if (FAILED(got))
      return got;
    if (result != nullptr) {
      result->vt = VT_I4;
      result->lVal = value.lVal * 2;
    }
    return S_OK;
  }
};

}  // namespace
}  // namespace Quillbeacon::Testing

// Clears the output and refuses any other CLSID. QueryInterface adds the caller's reference, and
// the Release drops the one from creation, so on success the caller holds the only one, and on
// failure the factory is freed.
extern "C" __attribute__((visibility("default"))) Quillbeacon::Platform::HRESULT DllGetClassObject(
    Quillbeacon::Platform::REFCLSID clsid, Quillbeacon::Platform::REFIID iid, void** object) {
  using namespace Quillbeacon::Platform;
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  if (clsid != Quillbeacon::Testing::kTestServerClass)
    return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new ClassFactory<Quillbeacon::Testing::Doubler>();
  const HRESULT result = factory->QueryInterface(iid, object);
  factory->Release();
  return result;
}
