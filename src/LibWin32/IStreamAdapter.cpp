#include "LibWin32/IStreamAdapter.h"

#include <optional>

namespace Quillbeacon {

using namespace Platform;

namespace {

std::optional<std::ios::seekdir> Direction(DWORD origin) {
  switch (origin) {
    case STREAM_SEEK_SET:
      return std::ios::beg;
    case STREAM_SEEK_CUR:
      return std::ios::cur;
    case STREAM_SEEK_END:
      return std::ios::end;
    default:
      return std::nullopt;
  }
}

// A read that reached the end leaves the stream failed as well; that must not stop the next
// move. A stream that is bad stays bad.
template <typename Stream>
void ClearEnd(Stream& stream) {
  if (!stream.bad())
    stream.clear();
}

// The size with the position kept, or nothing when the stream cannot tell.
std::optional<std::uint64_t> InputSize(std::istream& stream) {
  ClearEnd(stream);
  const std::streampos position = stream.tellg();
  if (position == std::streampos(-1))
    return std::nullopt;
  stream.seekg(0, std::ios::end);
  const std::streampos end = stream.tellg();
  stream.clear();
  stream.seekg(position);
  if (end == std::streampos(-1) || stream.fail())
    return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

std::optional<std::uint64_t> OutputSize(std::ostream& stream) {
  ClearEnd(stream);
  const std::streampos position = stream.tellp();
  if (position == std::streampos(-1))
    return std::nullopt;
  stream.seekp(0, std::ios::end);
  const std::streampos end = stream.tellp();
  stream.clear();
  stream.seekp(position);
  if (end == std::streampos(-1) || stream.fail())
    return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

}  // namespace

HRESULT IStreamAdapter::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr)
    return E_POINTER;
  if (iid == IUnknown::kIid || iid == IStream::kIid) {
    *object = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

std::uint32_t IStreamAdapter::AddRef() {
  ++references_;
  return 1;
}

std::uint32_t IStreamAdapter::Release() {
  --references_;
  return 1;
}

HRESULT IStreamAdapter::Read(void* buffer, ULONG count, ULONG* read) {
  if (input_ == nullptr || (buffer == nullptr && count > 0))
    return E_FAIL;
  try {
    input_->read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
  } catch (...) {
    return E_FAIL;
  }
  if (input_->bad() || (input_->fail() && !input_->eof()))
    return E_FAIL;
  const auto got = static_cast<ULONG>(input_->gcount());
  if (read != nullptr)
    *read = got;
  return got == count ? S_OK : S_FALSE;
}

HRESULT IStreamAdapter::Write(const void* buffer, ULONG count, ULONG* written) {
  if (output_ == nullptr || (buffer == nullptr && count > 0))
    return E_FAIL;
  try {
    output_->write(static_cast<const char*>(buffer), static_cast<std::streamsize>(count));
  } catch (...) {
    return E_FAIL;
  }
  if (output_->fail())
    return E_FAIL;
  if (written != nullptr)
    *written = count;
  return S_OK;
}

HRESULT IStreamAdapter::Seek(std::int64_t move, DWORD origin, std::uint64_t* new_position) {
  const auto direction = Direction(origin);
  if (!direction)
    return STG_E_INVALIDFUNCTION;
  std::streampos position = -1;
  try {
    if (output_ != nullptr) {
      ClearEnd(*output_);
      const std::streampos before = output_->tellp();
      output_->seekp(move, *direction);
      position = output_->fail() ? std::streampos(-1) : output_->tellp();
      if (position == std::streampos(-1)) {
        ClearEnd(*output_);
        if (before != std::streampos(-1))
          output_->seekp(before);
        return E_FAIL;
      }
    }
    if (input_ != nullptr) {
      ClearEnd(*input_);
      const std::streampos before = input_->tellg();
      input_->seekg(move, *direction);
      position = input_->fail() ? std::streampos(-1) : input_->tellg();
      if (position == std::streampos(-1)) {
        ClearEnd(*input_);
        if (before != std::streampos(-1))
          input_->seekg(before);
        return E_FAIL;
      }
    }
  } catch (...) {
    return E_FAIL;
  }
  if (position == std::streampos(-1))
    return E_FAIL;
  if (new_position != nullptr)
    *new_position = static_cast<std::uint64_t>(static_cast<std::streamoff>(position));
  return S_OK;
}

HRESULT IStreamAdapter::Stat(STATSTG* record, DWORD /*flags*/) {
  if (record == nullptr)
    return E_POINTER;
  *record = STATSTG();
  record->type = STGTY_STREAM;
  std::optional<std::uint64_t> size;
  try {
    size = input_ != nullptr    ? InputSize(*input_)
           : output_ != nullptr ? OutputSize(*output_)
                                : std::nullopt;
  } catch (...) {
    size.reset();
  }
  if (!size)
    return E_FAIL;
  record->cbSize = *size;
  return S_OK;
}

HRESULT IStreamAdapter::SetSize(std::uint64_t) {
  return E_NOTIMPL;
}
HRESULT IStreamAdapter::CopyTo(IStream*, std::uint64_t, std::uint64_t*, std::uint64_t*) {
  return E_NOTIMPL;
}
HRESULT IStreamAdapter::Commit(DWORD) {
  return E_NOTIMPL;
}
HRESULT IStreamAdapter::Revert() {
  return E_NOTIMPL;
}
HRESULT IStreamAdapter::LockRegion(std::uint64_t, std::uint64_t, DWORD) {
  return E_NOTIMPL;
}
HRESULT IStreamAdapter::UnlockRegion(std::uint64_t, std::uint64_t, DWORD) {
  return E_NOTIMPL;
}
HRESULT IStreamAdapter::Clone(IStream**) {
  return E_NOTIMPL;
}

}  // namespace Quillbeacon
