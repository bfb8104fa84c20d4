#pragma once
// The drop target of a window: forwards the drag events to function objects, drives the
// shell's drag image and keeps the state of the drag in progress for the callbacks to read.
//
// A drop is only ever a copy: whatever a callback answers, an accepted drag is answered
// DROPEFFECT_COPY, and only when the drag source allows copying. A move would let the source
// delete the user's originals once they were dropped.

#include <functional>

#include "LibWin32/Com.h"
#include "Platform/Shell/DragDrop.h"

namespace Quillbeacon {

class DropTarget final : public Platform::IDropTarget {
 public:
  // Each answers a drop effect: copy, move or link accepts (as a copy), anything else refuses.
  using EffectCallback = std::function<Platform::DWORD()>;

  DropTarget();
  virtual ~DropTarget();
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;

  // Set by the owner; each may be empty.
  EffectCallback drop_callback;
  EffectCallback enter_callback;
  std::function<void()> leave_callback;
  EffectCallback over_callback;

  // Raises WindowsError "Couldn't register drag drop." with the HRESULT.
  void Register(Platform::HWND window);
  // Never raises: a failure is logged. The window is forgotten in every case.
  void Revoke();

  // The state of the drag in progress, for the callbacks.
  Platform::DWORD key_state() const { return key_state_; }
  Platform::POINTL point() const { return point_; }
  Platform::IDataObject* data_object() const { return data_; }
  Platform::HWND window() const { return window_; }

  // IUnknown: the object lives as long as its owner, so AddRef and Release count nothing.
  Platform::HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }

  // IDropTarget; each answers S_OK.
  Platform::HRESULT DragEnter(Platform::IDataObject* data, Platform::DWORD key_state,
                              Platform::POINTL point, Platform::DWORD* effect) override;
  Platform::HRESULT DragOver(Platform::DWORD key_state, Platform::POINTL point,
                             Platform::DWORD* effect) override;
  Platform::HRESULT DragLeave() override;
  Platform::HRESULT Drop(Platform::IDataObject* data, Platform::DWORD key_state,
                         Platform::POINTL point, Platform::DWORD* effect) override;

 private:
  void Hold(Platform::IDataObject* data);
  void Clear();
  // The effect to answer: a copy when accepted and allowed, else none.
  Platform::DWORD Answer(const EffectCallback& callback, Platform::DWORD allowed);

  InterfacePtr<Platform::IDropTargetHelper> helper_;
  Platform::HWND window_ = nullptr;
  Platform::DWORD key_state_ = 0;
  Platform::POINTL point_;
  Platform::IDataObject* data_ = nullptr;
  Platform::DWORD effect_ = Platform::DROPEFFECT_NONE;
};

}  // namespace Quillbeacon
