#include "LibWin32/DropTarget.h"

#include "LibCommon/DebugLog.h"
#include "Platform/Shell/DragDrop.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

constexpr DWORD kDropEffects = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;

}  // namespace

DropTarget::DropTarget() {
  // Without the helper there is no drag image, nothing more.
  if (FAILED(Platform::CoCreateInstance(CLSID_DragDropHelper, nullptr, CLSCTX_INPROC_SERVER,
                                        IDropTargetHelper::kIid, helper_.Receive()))) {
    helper_ = InterfacePtr<IDropTargetHelper>();
  }
}

DropTarget::~DropTarget() {
  if (window_ != nullptr)
    Revoke();
  Clear();
}

void DropTarget::Register(HWND window) {
  const HRESULT result = RegisterDragDrop(window, this);
  if (FAILED(result))
    Raise(WindowsError(result, L"Couldn't register drag drop."));
  window_ = window;
}

void DropTarget::Revoke() {
  const HRESULT result = RevokeDragDrop(window_);
  if (FAILED(result))
    QB_LOG(1) << L"Couldn't RevokeDragDrop because: " << GetErrorMessage(result);
  window_ = nullptr;
}

HRESULT DropTarget::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr)
    return E_POINTER;
  if (iid == IUnknown::kIid || iid == IDropTarget::kIid) {
    *object = static_cast<IDropTarget*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void DropTarget::Hold(IDataObject* data) {
  if (data == data_)
    return;
  if (data != nullptr)
    data->AddRef();
  if (data_ != nullptr)
    data_->Release();
  data_ = data;
}

void DropTarget::Clear() {
  Hold(nullptr);
  key_state_ = 0;
  point_ = POINTL();
  effect_ = DROPEFFECT_NONE;
}

DWORD DropTarget::Answer(const EffectCallback& callback, DWORD allowed) {
  const DWORD wanted = callback ? callback() : effect_;
  effect_ = (wanted & kDropEffects) != 0 ? DROPEFFECT_COPY & allowed : DROPEFFECT_NONE;
  return effect_;
}

HRESULT DropTarget::DragEnter(IDataObject* data, DWORD key_state, POINTL point, DWORD* effect) {
  Hold(data);
  key_state_ = key_state;
  point_ = point;
  const DWORD answer = Answer(enter_callback, effect != nullptr ? *effect : DROPEFFECT_NONE);
  if (helper_) {
    POINT where = point;
    helper_->DragEnter(window_, data, &where, answer);
  }
  if (effect != nullptr)
    *effect = answer;
  return S_OK;
}

HRESULT DropTarget::DragOver(DWORD key_state, POINTL point, DWORD* effect) {
  key_state_ = key_state;
  point_ = point;
  const DWORD answer = Answer(over_callback, effect != nullptr ? *effect : DROPEFFECT_NONE);
  if (helper_) {
    POINT where = point;
    helper_->DragOver(&where, answer);
  }
  if (effect != nullptr)
    *effect = answer;
  return S_OK;
}

HRESULT DropTarget::DragLeave() {
  if (leave_callback)
    leave_callback();
  if (helper_)
    helper_->DragLeave();
  Clear();
  return S_OK;
}

HRESULT DropTarget::Drop(IDataObject* data, DWORD key_state, POINTL point, DWORD* effect) {
  Hold(data);
  key_state_ = key_state;
  point_ = point;
  const DWORD answer = Answer(drop_callback, effect != nullptr ? *effect : DROPEFFECT_NONE);
  if (helper_) {
    POINT where = point;
    helper_->Drop(data, &where, answer);
  }
  if (effect != nullptr)
    *effect = answer;
  Clear();
  return S_OK;
}

}  // namespace Quillbeacon
