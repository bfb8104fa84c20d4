#include "LibWin32/DataObject.h"

namespace Quillbeacon {

using namespace Platform;

std::wstring Win32::DragQueryFileW(HDROP drop, UINT index) {
  const UINT length = Platform::DragQueryFileW(drop, index, nullptr, 0);
  if (length == 0)
    Raise(Exception(L"Couldn't get length of file name"));
  std::wstring name(length + 1, L'\0');
  const UINT copied = Platform::DragQueryFileW(drop, index, name.data(), length + 1);
  if (copied == 0)
    Raise(Exception(L"Couldn't get file name"));
  name.resize(copied);
  return name;
}

DataObject::DataObject(IDataObject* data) : data_(data) {
  if (data_ != nullptr)
    data_->AddRef();
}

DataObject::~DataObject() {
  if (data_ != nullptr)
    data_->Release();
}

std::vector<std::wstring> DataObject::files() const {
  FORMATETC format;
  format.cfFormat = static_cast<CLIPFORMAT>(CF_HDROP);
  format.ptd = nullptr;
  format.dwAspect = DVASPECT_CONTENT;
  format.lindex = -1;
  format.tymed = TYMED_HGLOBAL;
  STGMEDIUM medium;
  const HRESULT result = data_ != nullptr ? data_->GetData(&format, &medium) : E_POINTER;
  if (FAILED(result))
    Raise(WindowsError(result, L"Couldn't get files from IDataObject"));

  struct Release {
    STGMEDIUM* medium;
    ~Release() { ReleaseStgMedium(medium); }
  } release{&medium};

  const UINT count = Platform::DragQueryFileW(medium.hGlobal, 0xFFFFFFFF, nullptr, 0);
  std::vector<std::wstring> files;
  for (UINT index = 0; index < count; ++index)
    files.push_back(Win32::DragQueryFileW(medium.hGlobal, index));
  return files;
}

}  // namespace Quillbeacon
