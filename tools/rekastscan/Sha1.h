#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rekast {

using Sha1Digest = std::array<uint8_t, 20>;

// The SHA-1 digest of FIPS 180-4 over the given bytes.
Sha1Digest Sha1(std::span<const uint8_t> bytes);

}  // namespace rekast
