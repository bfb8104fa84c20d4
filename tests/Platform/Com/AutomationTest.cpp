/*
 * Exercises the COM automation layer: BSTR allocation and UTF-16 decoding, VARIANT conversion,
 * dispatch objects built on ComObject and DispatchImpl, and connection points. Each test object
 * lists its name-to-DISPID table in Members() and gets calls by id in Call(). InvokeByName
 * resolves the name through GetIDsOfNames and then invokes that id. Objects are made with new and
 * end with one Release, so the reference counts checked along the way count from one.
 */
#include "Platform/Com/Automation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Quillbeacon::Platform {
namespace {

TEST(BstrTest, HoldsUtf16WithItsLength) {
  // Seven characters fit in one UTF-16 unit each, and U+1F4F7 needs a surrogate pair, so 7 + 2 = 9
  // units; BstrText must rejoin the pair to match the wide literal.
  BSTR text = AllocBstr(L"Zoë 写真 \U0001F4F7");
  // "Zoë 写真 " is 7 units, the camera a surrogate pair.
  EXPECT_EQ(SysStringLen(text), 9u);
  // Past its counted length a BSTR still ends in a zero unit, here at index 9.
  EXPECT_EQ(text[9], u'\0');
  EXPECT_EQ(BstrText(text), L"Zoë 写真 \U0001F4F7");
  SysFreeString(text);
}

// A null BSTR reads as length 0 and as empty text, and SysAllocString turns null input into a null
// BSTR.
TEST(BstrTest, NullIsEmptyAndEmbeddedZerosCount) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(BstrText(nullptr), L"");
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  const char16_t units[] = {u'a', u'\0', u'b'};
  // A length-counted allocation keeps all 3 units, the zero in the middle included.
  BSTR text = SysAllocStringLen(units, 3);
  EXPECT_EQ(SysStringLen(text), 3u);
  // BstrText goes by the stored length, so the expected value must be built with an explicit
  // length to keep its zero.
  EXPECT_EQ(BstrText(text), std::wstring(L"a\0b", 3));
  SysFreeString(text);
}

TEST(BstrTest, ALoneSurrogateReadsAsReplacement) {
  // 0xD800 is a high surrogate with no low one after it; the test expects U+FFFD in its place, not
  // a failure.
  const char16_t units[] = {u'x', 0xD800, u'y'};
  BSTR text = SysAllocStringLen(units, 3);
  EXPECT_EQ(BstrText(text), L"x\uFFFDy");
  SysFreeString(text);
}

// Each case converts `from` to type `to`, then checks the HRESULT and the union member that fits
// the target type.
TEST(VariantTest, ConvertsBetweenTheTypesThatAreUsed) {
  struct Case {
    Variant from;
    VARTYPE to;
    HRESULT result;
    std::wstring text;  // the converted value as text, when a string
    // The expected lVal or boolVal; true becomes -1 as VT_I4, while any nonzero number becomes
    // VARIANT_TRUE and zero VARIANT_FALSE.
    std::int32_t number;
  };
  const std::vector<Case> cases = {
      {Variant(true), VT_I4, S_OK, L"", -1},
      {Variant(std::int32_t{5}), VT_BOOL, S_OK, L"", VARIANT_TRUE},
      {Variant(std::int32_t{0}), VT_BOOL, S_OK, L"", VARIANT_FALSE},
      {Variant(std::int32_t{42}), VT_BSTR, S_OK, L"42", 0},
      {Variant(L"x"), VT_I4, DISP_E_TYPEMISMATCH, L"", 0},
      {Variant::Missing(), VT_BSTR, DISP_E_TYPEMISMATCH, L"", 0},
  };
  for (const auto& c : cases) {
    Variant converted;
    EXPECT_EQ(VariantChangeType(&converted, &c.from, 0, c.to), c.result);
    // A failed conversion must leave the destination VT_EMPTY.
    if (FAILED(c.result)) {
      EXPECT_EQ(converted.vt, VT_EMPTY);
      continue;
    }
    EXPECT_EQ(converted.vt, c.to);
    if (c.to == VT_BSTR)
      EXPECT_EQ(BstrText(converted.bstrVal), c.text);
    else if (c.to == VT_I4)
      EXPECT_EQ(converted.lVal, c.number);
    else
      EXPECT_EQ(converted.boolVal, c.number);
  }
}

// A dispatch object counting its references, answering "Echo" (its argument back) and
// "Fail" (which throws).
class Echo final : public ComObject<DispatchImpl<IDispatch>> {
 public:
  // GetIDsOfNames matches names against this table; Call switches on the ids 3, 4 and 5.
  static constexpr DispatchMember kMembers[] = {{u"Echo", 3}, {u"Fail", 4}, {u"Alloc", 5}};
  int calls = 0;
  // Release returns the count after the AddRef is undone, which reads the present count without
  // changing it.
  std::uint32_t References() {
    AddRef();
    return Release();
  }

 protected:
  std::span<const DispatchMember> Members() const override { return kMembers; }
  // Counts every call before acting, throwing ones included. Id 4 throws runtime_error and id 5
  // bad_alloc, to test how Invoke turns exceptions into HRESULTs; any other id echoes argument 0.
  HRESULT Call(DISPID id, WORD, const DispatchArguments& arguments, VARIANT* result) override {
    ++calls;
    if (id == 4)
      throw std::runtime_error("host object failed");
    if (id == 5)
      throw std::bad_alloc();
    const VARIANT* argument = arguments.At(0);
    if (argument == nullptr)
      return DISP_E_PARAMNOTFOUND;
    // When the caller asks for no result there is nothing to copy, and the call still succeeds.
    return result == nullptr ? S_OK : VariantCopy(result, argument);
  }
};

TEST(DispatchTest, NamesResolveWithoutRegardToCase) {
  auto* echo = new Echo();
  std::u16string echo_name = u"ECHO", unknown = u"Nope";
  OLECHAR* names[] = {echo_name.data(), unknown.data()};
  DISPID ids[2] = {};
  // One unknown name fails the whole call, yet the known name is still resolved, despite the
  // different case, and the unknown one gets DISPID_UNKNOWN.
  EXPECT_EQ(echo->GetIDsOfNames(IID_NULL, names, 2, LOCALE_SYSTEM_DEFAULT, ids),
            DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  echo->Release();
}

TEST(DispatchTest, InvokeByNamePassesArgumentsAndResults) {
  auto* echo = new Echo();
  Variant result;
  EXPECT_EQ(InvokeByName(echo, u"echo", DISPATCH_METHOD, {Variant(L"Łódź")}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(BstrText(result.bstrVal), L"Łódź");
  // The failed lookup also clears result, which still held the BSTR from the call above.
  EXPECT_EQ(InvokeByName(echo, u"Missing", DISPATCH_METHOD, {}, &result), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(result.vt, VT_EMPTY);
  // Id 99 is in no member table, so this is DISP_E_MEMBERNOTFOUND and not DISP_E_UNKNOWNNAME.
  EXPECT_EQ(InvokeById(echo, 99, DISPATCH_METHOD, {}, &result), DISP_E_MEMBERNOTFOUND);
  echo->Release();
}

TEST(DispatchTest, NoExceptionLeavesInvoke) {
  auto* echo = new Echo();
  Variant result;
  // runtime_error maps to E_UNEXPECTED and bad_alloc to E_OUTOFMEMORY; ComEntry gives back the
  // HRESULT that a WindowsError carries.
  EXPECT_EQ(InvokeByName(echo, u"Fail", DISPATCH_METHOD, {}, &result), E_UNEXPECTED);
  EXPECT_EQ(InvokeByName(echo, u"Alloc", DISPATCH_METHOD, {}, &result), E_OUTOFMEMORY);
  EXPECT_EQ(ComEntry([]() -> HRESULT { throw WindowsError(E_ACCESSDENIED, L"Denied"); }),
            E_ACCESSDENIED);
  echo->Release();
}

// Two IDispatch-derived interfaces that differ only in IID.
struct IFirstDual : IDispatch {
  static constexpr IID kIid = MakeGuid("3F6B2A10-5C1D-4E8F-9A2B-7C3D4E5F6A01");
};
struct ISecondDual : IDispatch {
  static constexpr IID kIid = MakeGuid("3F6B2A10-5C1D-4E8F-9A2B-7C3D4E5F6A02");
};

// Two dual interfaces on one object, both answering "Which" by name.
class TwoDuals final : public ComObject<DispatchImpl<IFirstDual>, DispatchImpl<ISecondDual>> {
 protected:
  std::span<const DispatchMember> Members() const override {
    static constexpr DispatchMember kMembers[] = {{u"Which", 1}};
    return kMembers;
  }
  HRESULT Call(DISPID, WORD, const DispatchArguments&, VARIANT* result) override {
    if (result != nullptr) {
      result->vt = VT_I4;
      result->lVal = 7;
    }
    return S_OK;
  }
};

TEST(DispatchTest, ADualInterfaceAnswersIDispatchAsTheFirstOfThem) {
  auto* object = new TwoDuals();
  IFirstDual* first = object;
  ISecondDual* second = object;
  const struct {
    IID iid;
    void* expected;
  } cases[] = {
      {IUnknown::kIid, static_cast<IUnknown*>(first)},
      {IDispatch::kIid, static_cast<IDispatch*>(first)},
      {IFirstDual::kIid, first},
      {ISecondDual::kIid, second},
      {IConnectionPoint::kIid, nullptr},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(GuidString(each.iid));
    // A sentinel of 1 shows that a failing QueryInterface writes null rather than leaving the
    // output as it was.
    void* found = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(each.iid, &found), each.expected ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(found, each.expected);
    // Each successful QueryInterface adds a reference, released here to keep the count balanced.
    if (found != nullptr)
      static_cast<IUnknown*>(found)->Release();
  }
  // Either side resolves and calls the members.
  for (IDispatch* side : {static_cast<IDispatch*>(first), static_cast<IDispatch*>(second)}) {
    Variant result;
    EXPECT_EQ(InvokeByName(side, u"which", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 7);
  }
  object->Release();
}

// A container with one ConnectionPoint for kEvents; it owns one reference to the point from
// construction, and its private destructor is reached only through Release.
class Source final : public ComObject<IConnectionPointContainer> {
 public:
  static constexpr IID kEvents = MakeGuid("0006302C-0000-0000-C000-000000000046");
  Source() : point_(new ConnectionPoint(this, kEvents)) {}
  // The output is cleared first, so an unknown IID returns CONNECT_E_NOCONNECTION with null.
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (point == nullptr)
      return E_POINTER;
    *point = nullptr;
    if (iid != kEvents)
      return CONNECT_E_NOCONNECTION;
    // The caller gets its own reference, released at the end of the test.
    point_->AddRef();
    *point = point_;
    return S_OK;
  }
  ConnectionPoint& Point() { return *point_; }

 private:
  ~Source() override {
    // Disconnect comes before Release so that the sinks are released with the source, as
    // TheSourceGoingAwayReleasesItsSinks checks.
    point_->Disconnect();
    point_->Release();
  }
  ConnectionPoint* point_;
};

TEST(ConnectionPointTest, AdviseFiresAndUnadviseReleases) {
  auto* source = new Source();
  auto* sink = new Echo();
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(source->FindConnectionPoint(IDispatch::kIid, &point), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point, nullptr);
  ASSERT_EQ(source->FindConnectionPoint(Source::kEvents, &point), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  // 2 is the test's own reference plus the one Advise holds.
  EXPECT_EQ(sink->References(), 2u);

  EXPECT_EQ(source->Point().Fire(3, {Variant(std::int32_t{1})}), S_OK);
  EXPECT_EQ(sink->calls, 1);
  // Fire passes on the failure of the throwing member; this call still raises calls to 2.
  EXPECT_EQ(source->Point().Fire(4, {}), E_UNEXPECTED);

  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // A cookie is good for one Unadvise only.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(sink->References(), 1u);
  source->Point().Fire(3, {Variant(std::int32_t{1})});
  // Still 2 from the two earlier Fire calls: this Fire reached no sink.
  EXPECT_EQ(sink->calls, 2);

  point->Release();
  source->Release();
  sink->Release();
}

TEST(ConnectionPointTest, TheSourceGoingAwayReleasesItsSinks) {
  auto* source = new Source();
  auto* sink = new Echo();
  DWORD cookie = 0;
  ASSERT_EQ(source->Point().Advise(sink, &cookie), S_OK);
  // Releasing the source disconnects its point, dropping the sink's reference down to the test's
  // one.
  source->Release();
  EXPECT_EQ(sink->References(), 1u);
  sink->Release();
}

}  // namespace
}  // namespace Quillbeacon::Platform
