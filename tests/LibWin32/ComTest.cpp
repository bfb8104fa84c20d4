/*
 * Covers a small COM layer: GUIDs parsed from text at compile time, objects implementing several
 * interfaces through ComObject, a class factory registered for a class ID so that CoCreateInstance
 * builds them, interface pointers that count references, and casts between interfaces that raise
 * on failure. The global alive counts Speaker objects in existence, so tests can check that the
 * last reference deleted the object. Initialisation is scoped by CoInit and applies to the calling
 * thread only.
 */
#include "LibWin32/Com.h"

#include <gtest/gtest.h>

#include <thread>

#include "Helpers/LogCapture.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

struct ISpeaker : IUnknown {
  static constexpr IID kIid = MakeGuid("{6B0E1D3A-5C43-4F7E-9A61-2D8C0B5E7F11}");
  virtual int Speak() = 0;
};

struct ICounter : IUnknown {
  static constexpr IID kIid = MakeGuid("6b0e1d3a-5c43-4f7e-9a61-2d8c0b5e7f12");
  virtual int Count() = 0;
};

struct INothing : IUnknown {
  static constexpr IID kIid = MakeGuid("6b0e1d3a-5c43-4f7e-9a61-2d8c0b5e7f13");
};

constexpr CLSID kSpeakerClass = MakeGuid("6b0e1d3a-5c43-4f7e-9a61-2d8c0b5e7f20");

// Raised by each Speaker's constructor and lowered by its destructor; every test ends expecting
// zero.
int alive = 0;

class Speaker final : public ComObject<ISpeaker, ICounter> {
 public:
  Speaker() { ++alive; }
  ~Speaker() override { --alive; }
  int Speak() override { return 1; }
  int Count() override { return ++count_; }

 private:
  int count_ = 0;
};

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory makes a Speaker for each creation request under kSpeakerClass.
    auto* factory = new ClassFactory<Speaker>();
    ASSERT_EQ(CoRegisterClassObject(kSpeakerClass, factory, CLSCTX_INPROC_SERVER, 0, &cookie_),
              S_OK);
    // The test's own reference is dropped once the factory is registered; revoking in TearDown
    // ends the registration.
    factory->Release();
  }
  void TearDown() override { CoRevokeClassObject(cookie_); }

  DWORD cookie_ = 0;
  Testing::LogCapture log_;
};

TEST(GuidTest, ParsesTheTextForm) {
  constexpr GUID guid = MakeGuid("{00021401-0000-0000-C000-000000000046}");
  EXPECT_EQ(guid.Data1, 0x00021401u);
  EXPECT_EQ(guid.Data4[0], 0xC0);
  EXPECT_EQ(guid.Data4[7], 0x46);
  // Braces and letter case make no difference to the parsed value.
  EXPECT_EQ(guid, MakeGuid("00021401-0000-0000-c000-000000000046"));
  EXPECT_FALSE(guid == IUnknown::kIid);
}

TEST_F(ComTest, CreatesRegisteredClassesAndCastsBetweenInterfaces) {
  Win32::CoInit com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  {
    InterfacePtr<ISpeaker> speaker =
        Win32::CoCreateInstance<ISpeaker>(kSpeakerClass, CLSCTX_INPROC_SERVER);
    EXPECT_EQ(speaker->Speak(), 1);
    InterfacePtr<ICounter> counter = co_cast<ICounter>(speaker);
    EXPECT_EQ(counter->Count(), 1);
    // Going through IUnknown and back reaches the same object, whose count continues from 1 to 2.
    EXPECT_EQ(co_cast<ICounter>(co_cast<IUnknown>(speaker))->Count(), 2);  // the same object
    InterfacePtr<ISpeaker> copy = speaker;
    // The copy shares the one Speaker; it is destroyed only when both pointers leave the scope.
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);  // the last reference deleted it
}

TEST_F(ComTest, FailuresRaiseWithTheirHresult) {
  const auto code_of = [](auto&& action) {
    try {
      action();
    } catch (const WindowsError& error) {
      return error.code();
    }
    return 0;
  };
  // Before any CoInit on this thread, creation fails with not-initialised.
  EXPECT_EQ(code_of([] { Win32::CoCreateInstance<ISpeaker>(kSpeakerClass, CLSCTX_ALL); }),
            CO_E_NOTINITIALIZED);
  Win32::CoInit com(COINIT_APARTMENTTHREADED);
  EXPECT_EQ(code_of([] {
              Win32::CoCreateInstance<ISpeaker>(MakeGuid("00000000-0000-0000-0000-000000000001"),
                                                CLSCTX_ALL);
            }),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(code_of([] {
              // The created Speaker is released while the failed cast raises, so alive is still
              // zero afterwards.
              co_cast<INothing>(Win32::CoCreateInstance<ISpeaker>(kSpeakerClass, CLSCTX_ALL));
            }),
            E_NOINTERFACE);
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(
      log_.Contains("Exception raised - WindowsError - 'Couldn't CoCreateInstance' (2147746288:"));
  EXPECT_TRUE(
      log_.Contains("Exception raised - WindowsError - 'Couldn't QueryInterface' (2147500034:"));
}

TEST_F(ComTest, InitialisationIsPerThreadAndCounted) {
  Win32::CoInit first(COINIT_APARTMENTTHREADED);
  { Win32::CoInit again(COINIT_APARTMENTTHREADED); }  // S_FALSE counts as success
  // A second initialisation with a different threading model on the same thread raises.
  EXPECT_THROW(Win32::CoInit other_model(COINIT_MULTITHREADED), WindowsError);
  EXPECT_NO_THROW(Win32::CoCreateInstance<ISpeaker>(kSpeakerClass, CLSCTX_ALL));
  HRESULT elsewhere = S_OK;
  std::thread([&] {
    void* object = nullptr;
    elsewhere = CoCreateInstance(kSpeakerClass, nullptr, CLSCTX_ALL, ISpeaker::kIid, &object);
  }).join();
  // Initialisation on this thread does not carry over: a new thread that never initialised gets
  // not-initialised.
  EXPECT_EQ(elsewhere, CO_E_NOTINITIALIZED);
}

}  // namespace
}  // namespace Quillbeacon
