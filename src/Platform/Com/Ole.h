#pragma once
// OLE on top of the COM core: byte streams, data objects and their storage media, drop targets
// and persistent files, with Windows' interface ids and numbers. Only the methods the program
// calls are declared. Movable global memory is a typed block behind the handle: whoever made a
// block decides what it holds (a drop handle's file list, for one), and GlobalFree deletes it.

#include <cstdint>

#include "Platform/Com/Com.h"
#include "Platform/Windowing/Clipboard.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {

using ULONG = std::uint32_t;
using LONG = std::int32_t;

// HRESULTs of storage, data transfer and drag and drop.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
inline constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002);
inline constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005);
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
inline constexpr HRESULT DV_E_TYMED = static_cast<HRESULT>(0x80040069);
inline constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100);
inline constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = static_cast<HRESULT>(0x80040101);
inline constexpr HRESULT DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102);

// Movable global memory. (Handles to it are plain GlobalMemory pointers: the name HGLOBAL
// belongs to the resource loader's handles.)
struct GlobalMemory {
  virtual ~GlobalMemory() = default;
};

inline GlobalMemory* GlobalFree(GlobalMemory* memory) {
  delete memory;
  return nullptr;
}

// Streams.
struct STATSTG {
  wchar_t* pwcsName = nullptr;
  DWORD type = 0;
  std::uint64_t cbSize = 0;
  std::uint64_t mtime = 0;
  std::uint64_t ctime = 0;
  std::uint64_t atime = 0;
  DWORD grfMode = 0;
  DWORD grfLocksSupported = 0;
  CLSID clsid;
  DWORD grfStateBits = 0;
  DWORD reserved = 0;
};

inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
inline constexpr DWORD STGM_READ = 0x00000000;

struct ISequentialStream : IUnknown {
  static constexpr IID kIid = MakeGuid("0C733A30-2A1C-11CE-ADE5-00AA0044773D");
  virtual HRESULT Read(void* buffer, ULONG count, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG count, ULONG* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
  static constexpr IID kIid = MakeGuid("0000000C-0000-0000-C000-000000000046");
  virtual HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* new_position) = 0;
  virtual HRESULT SetSize(std::uint64_t size) = 0;
  virtual HRESULT CopyTo(IStream* target, std::uint64_t count, std::uint64_t* read,
                         std::uint64_t* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(std::uint64_t offset, std::uint64_t count, DWORD lock_type) = 0;
  virtual HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t count, DWORD lock_type) = 0;
  virtual HRESULT Stat(STATSTG* record, DWORD flags) = 0;
  virtual HRESULT Clone(IStream** clone) = 0;

 protected:
  ~IStream() = default;
};

// Data objects. Clipboard format numbers (CF_HDROP and the others) are the clipboard's.
using CLIPFORMAT = std::uint16_t;
inline constexpr DWORD DVASPECT_CONTENT = 1;
inline constexpr DWORD TYMED_NULL = 0;
inline constexpr DWORD TYMED_HGLOBAL = 1;

struct FORMATETC {
  CLIPFORMAT cfFormat = 0;
  void* ptd = nullptr;
  DWORD dwAspect = 0;
  LONG lindex = 0;
  DWORD tymed = 0;
};

struct STGMEDIUM {
  DWORD tymed = TYMED_NULL;
  GlobalMemory* hGlobal = nullptr;
  // When set, releasing the medium releases this object instead of freeing the memory.
  IUnknown* pUnkForRelease = nullptr;
};

// Frees what the medium holds and empties it.
inline void ReleaseStgMedium(STGMEDIUM* medium) {
  if (medium == nullptr)
    return;
  if (medium->pUnkForRelease != nullptr)
    medium->pUnkForRelease->Release();
  else if (medium->tymed == TYMED_HGLOBAL)
    GlobalFree(medium->hGlobal);
  *medium = STGMEDIUM();
}

struct IDataObject : IUnknown {
  static constexpr IID kIid = MakeGuid("0000010E-0000-0000-C000-000000000046");
  // Fills `medium` with a new copy of the data in that format; the caller releases it.
  virtual HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) = 0;

 protected:
  ~IDataObject() = default;
};

// Drag and drop.
inline constexpr DWORD DROPEFFECT_NONE = 0;
inline constexpr DWORD DROPEFFECT_COPY = 1;
inline constexpr DWORD DROPEFFECT_MOVE = 2;
inline constexpr DWORD DROPEFFECT_LINK = 4;
inline constexpr DWORD DROPEFFECT_SCROLL = 0x80000000;

inline constexpr DWORD MK_LBUTTON = 0x0001;
inline constexpr DWORD MK_RBUTTON = 0x0002;
inline constexpr DWORD MK_SHIFT = 0x0004;
inline constexpr DWORD MK_CONTROL = 0x0008;

struct IDropTarget : IUnknown {
  static constexpr IID kIid = MakeGuid("00000122-0000-0000-C000-000000000046");
  // `effect` comes in as the effects the drag source allows and goes out as the one answered.
  virtual HRESULT DragEnter(IDataObject* data, DWORD key_state, POINTL point, DWORD* effect) = 0;
  virtual HRESULT DragOver(DWORD key_state, POINTL point, DWORD* effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT Drop(IDataObject* data, DWORD key_state, POINTL point, DWORD* effect) = 0;

 protected:
  ~IDropTarget() = default;
};

// Persistent files.
struct IPersist : IUnknown {
  static constexpr IID kIid = MakeGuid("0000010C-0000-0000-C000-000000000046");
  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};

struct IPersistFile : IPersist {
  static constexpr IID kIid = MakeGuid("0000010B-0000-0000-C000-000000000046");
  virtual HRESULT Load(const wchar_t* file_name, DWORD mode) = 0;

 protected:
  ~IPersistFile() = default;
};

}  // namespace Quillbeacon::Platform
