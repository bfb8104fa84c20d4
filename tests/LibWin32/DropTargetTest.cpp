/*
 * Tests the drop target and its helpers, mostly through a platform DragSession that plays a drag
 * against a registered window. The target asks its callbacks for an effect, reduces any acceptance
 * to a copy the source allows, and answers that effect on enter, over and drop; it holds a
 * reference to the data object only for the drag's length and forwards each step to the drag image
 * helper created under CLSID_DragDropHelper. The later tests cover registering and revoking,
 * reading a file list out of a data object, releasing the medium on every path, and reading single
 * names from a drop handle.
 */
#include "LibWin32/DropTarget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helpers/LogCapture.h"
#include "LibWin32/DataObject.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

// A data object that counts its references and hands out a fixed drop handle.
class CountingDataObject final : public IDataObject {
 public:
  // Stands in for a drag source's data; a failing answer makes every GetData return that code.
  explicit CountingDataObject(std::vector<std::wstring> files, HRESULT answer = S_OK)
      : files_(std::move(files)), answer_(answer) {}

  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1 for the object's creator and never deletes anything, so tests can check
  // references are given back.
  std::uint32_t AddRef() override { return ++references; }
  std::uint32_t Release() override { return --references; }
  HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) override {
    if (FAILED(answer_))
      return answer_;
    // Only a whole file list, as a drop handle in global memory, is expected to be asked for.
    EXPECT_EQ(format->cfFormat, CF_HDROP);
    EXPECT_EQ(format->tymed, TYMED_HGLOBAL);
    EXPECT_EQ(format->lindex, -1);
    medium->tymed = TYMED_HGLOBAL;
    // Each call hands out a freshly built drop handle of the files.
    medium->hGlobal = CreateDropFiles(files_);
    return S_OK;
  }

  int references = 1;

 private:
  std::vector<std::wstring> files_;
  HRESULT answer_;
};

// The drag image helper, recording what it is told.
std::vector<std::string> helper_calls;

class RecordingHelper final : public ComObject<IDropTargetHelper> {
 public:
  // Records the x coordinate and the effect it is told, so the expected calls show which effect
  // reached the helper.
  HRESULT DragEnter(HWND, IDataObject*, POINT* point, DWORD effect) override {
    helper_calls.push_back("enter " + std::to_string(point->x) + " " + std::to_string(effect));
    return S_OK;
  }
  HRESULT DragLeave() override {
    helper_calls.push_back("leave");
    return S_OK;
  }
  HRESULT DragOver(POINT*, DWORD effect) override {
    helper_calls.push_back("over " + std::to_string(effect));
    return S_OK;
  }
  HRESULT Drop(IDataObject*, POINT*, DWORD effect) override {
    helper_calls.push_back("drop " + std::to_string(effect));
    return S_OK;
  }
};

class DropTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterClassW(L"DropTargetTestWindow", 0);
    // The window passes every message to the default procedure; it only needs to exist as a drop
    // target.
    window_ = CreateWindowExW(
        0, L"DropTargetTestWindow", L"", 0, nullptr,
        [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); });
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { DestroyWindow(window_); }

  Testing::LogCapture log_;
  Win32::CoInit com_{COINIT_APARTMENTTHREADED};
  HWND window_ = nullptr;
};

TEST_F(DropTargetTest, ADropOfSeveralFilesKeepsTheirOrder) {
  DropTarget target;
  std::vector<std::wstring> dropped;
  // An empty file list is refused; any files make the drag a copy.
  target.enter_callback = [&] {
    return DataObject(target.data_object()).files().empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
  };
  target.drop_callback = [&] {
    dropped = DataObject(target.data_object()).files();
    // The drop callback sees the key state and point of the drop itself, not those of the earlier
    // enter or over.
    EXPECT_EQ(target.key_state(), MK_LBUTTON);
    EXPECT_EQ(target.point(), (POINTL{30, 40}));
    return DROPEFFECT_COPY;
  };
  target.Register(window_);

  IDataObject* data = CreateFileDataObject({L"/photos/c.jpg", L"/photos/a.jpg", L"/photos/b.jpg"});
  {
    DragSession drag(data, DROPEFFECT_COPY | DROPEFFECT_MOVE);
    EXPECT_EQ(drag.Enter(window_, MK_LBUTTON, {10, 20}), DROPEFFECT_COPY);
    EXPECT_EQ(drag.Over(MK_LBUTTON, {20, 30}), DROPEFFECT_COPY);
    EXPECT_EQ(drag.Drop(MK_LBUTTON, {30, 40}), DROPEFFECT_COPY);
  }
  // Drops the creator's reference; the session and target have given theirs back by now.
  data->Release();
  // The names come back in the order they were placed in the data object, not sorted.
  EXPECT_EQ(dropped,
            (std::vector<std::wstring>{L"/photos/c.jpg", L"/photos/a.jpg", L"/photos/b.jpg"}));
  // Once the drop ends the target no longer holds the data object.
  EXPECT_EQ(target.data_object(), nullptr);
}

TEST_F(DropTargetTest, AnAcceptedDropIsOnlyEverACopyTheSourceAllows) {
  struct Case {
    DWORD allowed;
    DWORD wanted;  // what the callback answers
    DWORD answered;
  };
  const DWORD all = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
  // Any accepting answer becomes a copy when the source allows copying, and nothing otherwise: a
  // wanted move with copy allowed gives a copy, while a wanted move with only move allowed gives
  // none.
  const Case cases[] = {
      {all, DROPEFFECT_COPY, DROPEFFECT_COPY},
      {all, DROPEFFECT_MOVE, DROPEFFECT_COPY},
      {all, DROPEFFECT_LINK, DROPEFFECT_COPY},
      {all, DROPEFFECT_NONE, DROPEFFECT_NONE},
      {DROPEFFECT_COPY, DROPEFFECT_MOVE, DROPEFFECT_COPY},
      {DROPEFFECT_MOVE, DROPEFFECT_MOVE, DROPEFFECT_NONE},
      {DROPEFFECT_MOVE, DROPEFFECT_COPY, DROPEFFECT_NONE},
      {DROPEFFECT_MOVE | DROPEFFECT_LINK, DROPEFFECT_COPY, DROPEFFECT_NONE},
      {DROPEFFECT_LINK, DROPEFFECT_LINK, DROPEFFECT_NONE},
      {DROPEFFECT_NONE, DROPEFFECT_COPY, DROPEFFECT_NONE},
      {DROPEFFECT_COPY | DROPEFFECT_MOVE, DROPEFFECT_COPY | DROPEFFECT_MOVE, DROPEFFECT_COPY},
  };
  for (const Case& c : cases) {
    DropTarget target;
    target.enter_callback = [&] { return c.wanted; };
    target.drop_callback = [&] { return c.wanted; };
    target.Register(window_);
    CountingDataObject data({L"/photos/a.jpg"});
    DragSession drag(&data, c.allowed);
    // The same reduction holds at each of enter, over and drop.
    EXPECT_EQ(drag.Enter(window_, 0, {}), c.answered) << c.allowed << " " << c.wanted;
    EXPECT_EQ(drag.Over(0, {}), c.answered) << c.allowed << " " << c.wanted;
    EXPECT_EQ(drag.Drop(0, {}), c.answered) << c.allowed << " " << c.wanted;
  }
}

TEST_F(DropTargetTest, WithoutCallbacksTheLastEffectHoldsUntilTheDragEnds) {
  DropTarget target;
  CountingDataObject data({L"/photos/a.jpg"});
  // Nothing answered yet: refused.
  DWORD effect = DROPEFFECT_COPY;
  // The target is called directly without being registered; with no enter callback set it refuses.
  target.DragEnter(&data, 0, {}, &effect);
  EXPECT_EQ(effect, DROPEFFECT_NONE);
  target.DragLeave();

  target.enter_callback = [] { return DROPEFFECT_COPY; };
  effect = DROPEFFECT_COPY;
  target.DragEnter(&data, 0, {}, &effect);
  EXPECT_EQ(effect, DROPEFFECT_COPY);
  effect = DROPEFFECT_COPY;
  // With no over callback the effect decided at enter is kept.
  target.DragOver(0, {}, &effect);
  EXPECT_EQ(effect, DROPEFFECT_COPY);
  // The source stops allowing a copy half-way.
  effect = DROPEFFECT_MOVE;
  target.DragOver(0, {}, &effect);
  // The kept copy is given only while the source allows a copy; once it allows only move, the
  // answer is none.
  EXPECT_EQ(effect, DROPEFFECT_NONE);
  target.DragLeave();

  // After a leave the kept effect is gone again.
  effect = DROPEFFECT_COPY;
  // Leaving drops the kept effect, so an over without a new enter refuses even though a copy is
  // allowed.
  target.DragOver(0, {}, &effect);
  EXPECT_EQ(effect, DROPEFFECT_NONE);
}

TEST_F(DropTargetTest, HoldsTheDataObjectOnlyWhileTheDragLastsAndTellsTheHelper) {
  DWORD cookie = 0;
  // Registering the recording helper under CLSID_DragDropHelper makes it the object the target
  // creates to tell the drag image helper.
  auto* factory = new ClassFactory<RecordingHelper>();
  ASSERT_EQ(CoRegisterClassObject(CLSID_DragDropHelper, factory, CLSCTX_INPROC_SERVER, 0, &cookie),
            S_OK);
  factory->Release();
  helper_calls.clear();
  {
    DropTarget target;
    bool left = false;
    target.enter_callback = [] { return DROPEFFECT_COPY; };
    target.leave_callback = [&] { left = true; };
    target.Register(window_);
    CountingDataObject data({L"/photos/a.jpg"});
    {
      DragSession drag(&data, DROPEFFECT_COPY);
      drag.Enter(window_, 0, {5, 6});
      // While the drag lasts the target holds its own reference on top of the creator's.
      EXPECT_GT(data.references, 1);
      EXPECT_EQ(target.data_object(), &data);
      drag.Over(0, {7, 8});
      drag.Leave();
      EXPECT_TRUE(left);
      EXPECT_EQ(target.data_object(), nullptr);
      // Leaving clears the kept key state as well as the data object.
      EXPECT_EQ(target.key_state(), 0u);
      drag.Enter(window_, 0, {5, 6});
      drag.Drop(0, {7, 8});
    }
    // Back to only the creator's reference once the drag session has ended, so no reference is
    // kept.
    EXPECT_EQ(data.references, 1);
  }
  CoRevokeClassObject(cookie);
  EXPECT_EQ(helper_calls,
            (std::vector<std::string>{"enter 5 1", "over 1", "leave", "enter 5 1", "drop 1"}));
}

TEST_F(DropTargetTest, ARegistrationThatFailsRaises) {
  DropTarget first;
  first.Register(window_);
  DropTarget second;
  try {
    // The window already has the first target, so the second registration fails.
    second.Register(window_);
    ADD_FAILURE() << "registered twice";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "Couldn't register drag drop.");
    EXPECT_EQ(error.code(), DRAGDROP_E_ALREADYREGISTERED);
  }
  // A failed registration leaves the target without a window, while the first keeps its own.
  EXPECT_EQ(second.window(), nullptr);
  EXPECT_EQ(first.window(), window_);
}

TEST_F(DropTargetTest, RevokingOnlyLogsAFailureAndForgetsTheWindow) {
  {
    DropTarget target;
    target.Register(window_);
  }
  // The destructor revoked it: the window takes a new target.
  DropTarget target;
  target.Register(window_);
  // Revoking directly leaves the target believing it is still registered, so its own revoke fails.
  ASSERT_EQ(RevokeDragDrop(window_), S_OK);  // someone else revoked it meanwhile
  target.Revoke();
  // The failure is only logged, and the window is forgotten anyway.
  EXPECT_EQ(target.window(), nullptr);
  EXPECT_TRUE(log_.Contains("Couldn't RevokeDragDrop because: "));
}

TEST_F(DropTargetTest, AnswersOnlyItsInterfacesAndCountsNothing) {
  DropTarget target;
  void* object = nullptr;
  EXPECT_EQ(target.QueryInterface(IDropTarget::kIid, &object), S_OK);
  EXPECT_EQ(object, static_cast<IDropTarget*>(&target));
  EXPECT_EQ(target.QueryInterface(IUnknown::kIid, &object), S_OK);
  EXPECT_EQ(target.QueryInterface(IStream::kIid, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // References are not counted: AddRef and Release both return 1, so the target's life is set by
  // its scope alone.
  EXPECT_EQ(target.AddRef(), 1u);
  EXPECT_EQ(target.Release(), 1u);
}

// Releases the medium's memory when released itself.
class CountingReleaser final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  std::uint32_t AddRef() override { return 2; }
  // Counts each release, so a test can check the medium was released exactly once.
  std::uint32_t Release() override {
    ++releases;
    return 1;
  }
  int releases = 0;
};

class FixedDataObject final : public IDataObject {
 public:
  FixedDataObject(GlobalMemory* memory, IUnknown* releaser)
      : memory_(memory), releaser_(releaser) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  // Hands out the same memory and releaser on every call, whatever format is asked for.
  HRESULT GetData(const FORMATETC*, STGMEDIUM* medium) override {
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = memory_;
    medium->pUnkForRelease = releaser_;
    return S_OK;
  }

 private:
  GlobalMemory* memory_;
  IUnknown* releaser_;
};

TEST(DataObjectTest, RaisesWhenTheObjectHasNoFileList) {
  Testing::LogCapture log;
  IDataObject* text_only = nullptr;
  // The refusing object answers any GetData with the format error; the null pointer stands for no
  // data object at all.
  CountingDataObject refusing({}, DV_E_FORMATETC);
  for (IDataObject* data : {static_cast<IDataObject*>(&refusing), text_only}) {
    try {
      DataObject(data).files();
      ADD_FAILURE() << "listed files";
    } catch (const WindowsError& error) {
      EXPECT_STREQ(error.what(), "Couldn't get files from IDataObject");
      // A missing object raises with E_POINTER; otherwise the object's own error code is passed
      // on.
      EXPECT_EQ(error.code(), data == nullptr ? E_POINTER : DV_E_FORMATETC);
    }
  }
  // Failures leave the reference count where it started, so none is kept or lost.
  EXPECT_EQ(refusing.references, 1);
}

TEST(DataObjectTest, ReleasesTheMediumAlsoWhenANameFails) {
  Testing::LogCapture log;
  // The second name is empty, which makes reading the list fail partway.
  HDROP drop = CreateDropFiles({L"/photos/a.jpg", L""});
  CountingReleaser releaser;
  FixedDataObject data(drop, &releaser);
  try {
    DataObject(&data).files();
    ADD_FAILURE() << "listed an empty name";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Couldn't get length of file name");
  }
  // The medium was released exactly once even though reading a name raised.
  EXPECT_EQ(releaser.releases, 1);
  // The releaser only counts releases, so the drop memory is freed here.
  GlobalFree(drop);
}

TEST(DataObjectTest, AnEmptyDropListsNothing) {
  IDataObject* data = CreateFileDataObject({});
  // An empty list yields no names rather than an error.
  EXPECT_TRUE(DataObject(data).files().empty());
  data->Release();
}

TEST(DragQueryFileTest, ReadsNamesOfEveryLength) {
  Testing::LogCapture log;
  // A name of over a thousand characters ending in a character outside the basic plane, which
  // takes two UTF-16 units.
  const std::wstring long_name = L"/photos/" + std::wstring(1000, L'x') + L"\U0001F600.jpg";
  HDROP drop = CreateDropFiles({L"/a", long_name});
  EXPECT_EQ(Win32::DragQueryFileW(drop, 0), L"/a");
  EXPECT_EQ(Win32::DragQueryFileW(drop, 1), long_name);
  // Asking past the last file raises rather than returning an empty name.
  EXPECT_THROW(Win32::DragQueryFileW(drop, 2), Exception);
  GlobalFree(drop);

  struct NotADrop : GlobalMemory {};
  NotADrop other;
  // The 0xFFFFFFFF index asks for the file count; memory that is not a drop gives 0 and an
  // invalid-handle error.
  EXPECT_EQ(Platform::DragQueryFileW(&other, 0xFFFFFFFF, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace Quillbeacon
