#pragma once
// Drag and drop between programs, modelled in-process. A window's drop target is registered
// here as OLE would register it; a drag that another program would start is a DragSession that
// a test steps through, calling the target's four events the way OLE calls them. Dragged files
// travel as a drop handle (CF_HDROP): a block of global memory holding the list of paths.

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Com/Ole.h"

namespace Quillbeacon::Platform {

inline constexpr CLSID CLSID_DragDropHelper = MakeGuid("4657278A-411B-11D2-839A-00C04FD918D0");

// Shows the shell's drag image over a drop target. The shell here has no drag image, so nothing
// registers this class; a drop target works without it.
struct IDropTargetHelper : IUnknown {
  static constexpr IID kIid = MakeGuid("4657278B-411B-11D2-839A-00C04FD918D0");
  virtual HRESULT DragEnter(HWND window, IDataObject* data, POINT* point, DWORD effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT DragOver(POINT* point, DWORD effect) = 0;
  virtual HRESULT Drop(IDataObject* data, POINT* point, DWORD effect) = 0;

 protected:
  ~IDropTargetHelper() = default;
};

// Registers `target` for drops on `window` and holds a reference to it until revoked.
// E_INVALIDARG for a null target, DRAGDROP_E_INVALIDHWND for a window that is gone,
// DRAGDROP_E_ALREADYREGISTERED when the window has a drop target.
HRESULT RegisterDragDrop(HWND window, IDropTarget* target);
// Drops the window's registration and releases the target. DRAGDROP_E_NOTREGISTERED when the
// window has none.
HRESULT RevokeDragDrop(HWND window);

// A drop handle is the global memory of a CF_HDROP medium.
using HDROP = GlobalMemory*;

// A new drop handle listing the files in order; free it with GlobalFree.
HDROP CreateDropFiles(std::vector<std::wstring> files);

// The drop handle of a CF_HDROP block as the clipboard holds it, in bytes: a DROPFILES record
// (the offset of the list, the drop point, the non-client flag and the wide flag: 20 bytes)
// and, at that offset, the names, each ended by a NUL, the list by one more. Wide names are
// UTF-16LE, others bytes read as UTF-8, as file names are here; a malformed sequence becomes
// U+FFFD. Null with ERROR_INVALID_DATA when the bytes hold no such list: too short for the
// record, an offset outside them, a list without its end. Free it with GlobalFree.
HDROP DropFilesFromBytes(std::string_view bytes);

// With index 0xFFFFFFFF: the number of files. With no buffer: the length of file `index` in
// characters, without the terminator. Otherwise copies at most size - 1 characters of the name
// and a terminator and answers the characters copied. 0 for an index past the end; 0 with
// ERROR_INVALID_HANDLE when the handle is not a drop handle.
UINT DragQueryFileW(HDROP drop, UINT index, wchar_t* buffer, UINT size);

// A data object offering files as a file manager does: CF_HDROP through TYMED_HGLOBAL, a new
// drop handle for each GetData. Other formats answer DV_E_FORMATETC. The caller owns the one
// reference it is given.
IDataObject* CreateFileDataObject(std::vector<std::wstring> files);

// One drag of `data` from another program, whose source allows `allowed_effects`. Each step
// hands the target the allowed effects and answers the effect the target gave back unchanged,
// so a test sees exactly what the drag source would see; DROPEFFECT_NONE where the window has
// no drop target. The session holds the data object and the target it is over.
class DragSession {
 public:
  DragSession(IDataObject* data, DWORD allowed_effects);
  // Leaves the window when the drag is still over one.
  ~DragSession();
  DragSession(const DragSession&) = delete;
  DragSession& operator=(const DragSession&) = delete;

  DWORD Enter(HWND window, DWORD key_state, POINTL point);
  DWORD Over(DWORD key_state, POINTL point);
  void Leave();
  DWORD Drop(DWORD key_state, POINTL point);

 private:
  IDataObject* data_;
  DWORD allowed_;
  IDropTarget* target_ = nullptr;
};

}  // namespace Quillbeacon::Platform
