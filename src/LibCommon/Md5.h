#pragma once
// The MD5 digest (RFC 1321) of bytes in memory, worked out here: the library digests of the
// system first load and configure a whole provider framework, which would cost the program's
// start more than the digest itself. For identifiers that must stay as they always were
// computed, never for security.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Quillbeacon {

using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest Md5(const void* bytes, std::size_t length);

}  // namespace Quillbeacon
