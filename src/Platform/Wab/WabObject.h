#pragma once
// The WAB object that an address-book library hands out with its book (WABOpen): its buffers
// are MAPI's, so what the book allocates and what the caller frees through it are one kind.

#include "Platform/Mapi/Mapi.h"
#include "Platform/Wab/Wab.h"

namespace Quillbeacon::Platform {

class WabObject final : public ComObject<IWABObject> {
 public:
  SCODE AllocateBuffer(ULONG size, void** buffer) override {
    return MAPIAllocateBuffer(size, buffer);
  }
  SCODE AllocateMore(ULONG size, void* object, void** buffer) override {
    return MAPIAllocateMore(size, object, buffer);
  }
  SCODE FreeBuffer(void* buffer) override {
    MAPIFreeBuffer(buffer);
    return S_OK;
  }
};

}  // namespace Quillbeacon::Platform
