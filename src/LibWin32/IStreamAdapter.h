#pragma once
// A standard byte stream presented as a COM IStream, for code that reads or writes images
// through streams. The adapter is a local object of its user: it never deletes itself and must
// outlive every use of it. Its methods never throw; stream failures become E_FAIL.

#include <cstdint>
#include <istream>
#include <ostream>

#include "Platform/Com/Ole.h"

namespace Quillbeacon {

class IStreamAdapter final : public Platform::IStream {
 public:
  // A read adapter over `input`, or a write adapter over `output`; neither stream is owned.
  explicit IStreamAdapter(std::istream& input) : input_(&input) {}
  explicit IStreamAdapter(std::ostream& output) : output_(&output) {}
  virtual ~IStreamAdapter() = default;
  IStreamAdapter(const IStreamAdapter&) = delete;
  IStreamAdapter& operator=(const IStreamAdapter&) = delete;

  // IUnknown and IStream. AddRef and Release count, answer 1 and never delete.
  Platform::HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;

  // S_OK when all was read, S_FALSE when the stream ended first; E_FAIL on a stream error.
  Platform::HRESULT Read(void* buffer, Platform::ULONG count, Platform::ULONG* read) override;
  Platform::HRESULT Write(const void* buffer, Platform::ULONG count,
                          Platform::ULONG* written) override;
  // Moves from the beginning (0), the current position (1) or the end (2). A stream that has
  // reached its end can be moved again. A move the stream refuses is E_FAIL and leaves the
  // position where it was; an unknown origin is STG_E_INVALIDFUNCTION.
  Platform::HRESULT Seek(std::int64_t move, Platform::DWORD origin,
                         std::uint64_t* new_position) override;
  // The stream's size with its position kept; no name. E_FAIL when it cannot be measured.
  Platform::HRESULT Stat(Platform::STATSTG* record, Platform::DWORD flags) override;

  // E_NOTIMPL.
  Platform::HRESULT SetSize(std::uint64_t size) override;
  Platform::HRESULT CopyTo(Platform::IStream* target, std::uint64_t count, std::uint64_t* read,
                           std::uint64_t* written) override;
  Platform::HRESULT Commit(Platform::DWORD flags) override;
  Platform::HRESULT Revert() override;
  Platform::HRESULT LockRegion(std::uint64_t offset, std::uint64_t count,
                               Platform::DWORD lock_type) override;
  Platform::HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t count,
                                 Platform::DWORD lock_type) override;
  Platform::HRESULT Clone(Platform::IStream** clone) override;

 private:
  std::ostream* output_ = nullptr;
  std::istream* input_ = nullptr;
  std::int32_t references_ = 0;
};

}  // namespace Quillbeacon
