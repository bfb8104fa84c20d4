/*
 * Keeps a mutex-guarded map from each window to its registered drop target, holding one reference
 * per entry from RegisterDragDrop until RevokeDragDrop. Drop handles are DropFiles objects, built
 * from a path list or parsed from clipboard bytes, and read back with DragQueryFileW. A
 * DragSession gets a target through FindTarget on Enter and keeps that extra reference until Leave
 * or Drop releases it, so a window revoked mid-drag still receives the rest of the drag.
 */
#include "Platform/Shell/DragDrop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

struct DropTargets {
  std::mutex mutex;
  std::map<HWND, IDropTarget*> targets;
};

DropTargets& GetDropTargets() {
  // Allocated once and never deleted, so the registry stays usable at any point of the process's
  // life.
  static auto* targets = new DropTargets;
  return *targets;
}

// The target registered for the window with a reference for the caller, or null.
IDropTarget* FindTarget(HWND window) {
  DropTargets& registry = GetDropTargets();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.targets.find(window);
  if (found == registry.targets.end())
    return nullptr;
  found->second->AddRef();
  return found->second;
}

// DragQueryFileW tells a drop handle from other global memory by a dynamic_cast to this type.
struct DropFiles final : GlobalMemory {
  std::vector<std::wstring> files;
};

class FileDataObject final : public ComObject<IDataObject> {
 public:
  explicit FileDataObject(std::vector<std::wstring> files) : files_(std::move(files)) {}

  HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) override {
    if (format == nullptr || medium == nullptr)
      return E_INVALIDARG;
    if (format->cfFormat != static_cast<CLIPFORMAT>(CF_HDROP) ||
        format->dwAspect != DVASPECT_CONTENT)
      return DV_E_FORMATETC;
    if ((format->tymed & TYMED_HGLOBAL) == 0)
      return DV_E_TYMED;
    medium->tymed = TYMED_HGLOBAL;
    // Each call builds a new handle, and a null pUnkForRelease leaves freeing it to the receiver.
    medium->hGlobal = CreateDropFiles(files_);
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }

 private:
  std::vector<std::wstring> files_;
};

}  // namespace

HRESULT RegisterDragDrop(HWND window, IDropTarget* target) {
  if (target == nullptr)
    return E_INVALIDARG;
  if (!IsWindow(window))
    return DRAGDROP_E_INVALIDHWND;
  DropTargets& registry = GetDropTargets();
  std::lock_guard lock(registry.mutex);
  // Emplace fails for a window already present, keeping the existing target and taking no new
  // reference.
  if (!registry.targets.emplace(window, target).second)
    return DRAGDROP_E_ALREADYREGISTERED;
  target->AddRef();
  return S_OK;
}

HRESULT RevokeDragDrop(HWND window) {
  IDropTarget* target = nullptr;
  {
    DropTargets& registry = GetDropTargets();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.targets.find(window);
    if (found == registry.targets.end())
      return DRAGDROP_E_NOTREGISTERED;
    target = found->second;
    registry.targets.erase(found);
  }
  // Released after the lock is dropped, so a target whose release calls back into this registry
  // does not block on the non-recursive mutex.
  target->Release();
  return S_OK;
}

HDROP CreateDropFiles(std::vector<std::wstring> files) {
  auto* drop = new DropFiles;
  drop->files = std::move(files);
  return drop;
}

HDROP DropFilesFromBytes(std::string_view bytes) {
  constexpr std::size_t kRecordSize = 20;
  constexpr std::size_t kWideFlagAt = 16;
  std::uint32_t offset = 0, wide = 0;
  if (bytes.size() >= kRecordSize) {
    std::memcpy(&offset, bytes.data(), sizeof offset);
    std::memcpy(&wide, bytes.data() + kWideFlagAt, sizeof wide);
  }
  // Example: the 20 bytes of the record, then "a\0\0" with offset 20 and the wide flag zero give
  // the single name "a".
  if (bytes.size() < kRecordSize || offset < kRecordSize || offset > bytes.size()) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  const std::size_t unit = wide != 0 ? 2 : 1;
  std::vector<std::wstring> files;
  std::size_t start = offset;
  for (std::size_t at = offset; at + unit <= bytes.size(); at += unit) {
    // A unit ends a name only when all its bytes are zero, so a UTF-16 character with one zero
    // byte stays inside the name.
    if (bytes.substr(at, unit).find_first_not_of('\0') != std::string_view::npos)
      continue;
    // At start 22 of the example the third byte is zero with nothing before it, so the list ends.
    if (at == start)  // the empty name that ends the list
      return CreateDropFiles(std::move(files));
    const std::string_view name = bytes.substr(start, at - start);
    files.push_back(wide != 0 ? FromUtf16LeLenient(name) : FromUtf8Lenient(name));
    start = at + unit;
  }
  // The bytes ran out before the empty name that closes the list.
  SetLastError(ERROR_INVALID_DATA);
  return nullptr;
}

UINT DragQueryFileW(HDROP drop, UINT index, wchar_t* buffer, UINT size) {
  const auto* files = dynamic_cast<const DropFiles*>(drop);
  if (files == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (index == 0xFFFFFFFF)
    return static_cast<UINT>(files->files.size());
  if (index >= files->files.size())
    return 0;
  const std::wstring& name = files->files[index];
  if (buffer == nullptr)
    return static_cast<UINT>(name.size());
  if (size == 0)
    return 0;
  // One character is kept for the terminator; a 10-character name with size 4 copies 3.
  const std::size_t copied = std::min<std::size_t>(name.size(), size - 1);
  std::copy_n(name.data(), copied, buffer);
  buffer[copied] = L'\0';
  return static_cast<UINT>(copied);
}

IDataObject* CreateFileDataObject(std::vector<std::wstring> files) {
  return new FileDataObject(std::move(files));
}

DragSession::DragSession(IDataObject* data, DWORD allowed_effects)
    : data_(data), allowed_(allowed_effects) {
  if (data_ != nullptr)
    data_->AddRef();
}

DragSession::~DragSession() {
  Leave();
  if (data_ != nullptr)
    data_->Release();
}

DWORD DragSession::Enter(HWND window, DWORD key_state, POINTL point) {
  // A drag moving between windows first sends DragLeave to the old target and releases it.
  Leave();
  target_ = FindTarget(window);
  if (target_ == nullptr)
    return DROPEFFECT_NONE;
  DWORD effect = allowed_;
  target_->DragEnter(data_, key_state, point, &effect);
  return effect;
}

DWORD DragSession::Over(DWORD key_state, POINTL point) {
  if (target_ == nullptr)
    return DROPEFFECT_NONE;
  DWORD effect = allowed_;
  target_->DragOver(key_state, point, &effect);
  return effect;
}

void DragSession::Leave() {
  if (target_ == nullptr)
    return;
  target_->DragLeave();
  // Clearing target_ before the release makes a second Leave, or the destructor, do nothing.
  std::exchange(target_, nullptr)->Release();
}

DWORD DragSession::Drop(DWORD key_state, POINTL point) {
  if (target_ == nullptr)
    return DROPEFFECT_NONE;
  DWORD effect = allowed_;
  target_->Drop(data_, key_state, point, &effect);
  // A drop ends the visit without DragLeave; clearing target_ keeps the destructor from sending
  // one.
  std::exchange(target_, nullptr)->Release();
  return effect;
}

}  // namespace Quillbeacon::Platform
