#pragma once
// The files of a dropped or copied data object.

#include <string>
#include <vector>

#include "LibWin32/Com.h"
#include "Platform/Shell/DragDrop.h"

namespace Quillbeacon {

namespace Win32 {

// The name of file `index` of a drop handle. Raises Exception "Couldn't get length of file
// name" for an empty or missing name, "Couldn't get file name" when the copy fails.
std::wstring DragQueryFileW(Platform::HDROP drop, Platform::UINT index);

}  // namespace Win32

class DataObject {
 public:
  // Holds a reference to `data`, which may be null.
  explicit DataObject(Platform::IDataObject* data);
  ~DataObject();
  DataObject(const DataObject&) = delete;
  DataObject& operator=(const DataObject&) = delete;

  // The files of the CF_HDROP list, in its order. Raises WindowsError "Couldn't get files from
  // IDataObject" with the HRESULT when the object has no such list; a name that cannot be read
  // raises as Win32::DragQueryFileW does. The medium is released in every case.
  std::vector<std::wstring> files() const;

 private:
  Platform::IDataObject* data_;
};

}  // namespace Quillbeacon
