// The read callback the diff fuzz targets hand to the library: a stream over bytes in memory that ends
// the run at once if the library asks for anything outside it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hdiffz_internal.h"

namespace gx::hdiffz::fuzz {

inline std::int32_t ReadBytes(const TStreamInput* aStream, std::uint64_t aPos, std::uint8_t* aOut,
                              std::uint8_t* aEnd) {
  const auto& bytes = *static_cast<const TBytes*>(aStream->ss);
  const auto length = static_cast<std::size_t>(aEnd - aOut);
  if (aPos > bytes.size() || length > bytes.size() - aPos) std::abort();
  if (length > 0) std::memcpy(aOut, bytes.data() + aPos, length);
  return static_cast<std::int32_t>(length);
}

}  // namespace gx::hdiffz::fuzz
