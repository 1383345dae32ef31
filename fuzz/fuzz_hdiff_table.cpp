// Looks for an unwind table (ELF) or exception table (PE) in arbitrary bytes taken as an executable, and
// when one is found, filters the data whole and in windows and undoes it in pieces: every accepted table
// lies inside the data, windows with their context agree with the whole, and the data comes back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "hdiffz_internal.h"

namespace {

using namespace gx::hdiffz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 2) return 0;
  const std::size_t piece = 1 + aData[0] % 16;
  const TBytes data(aData + 1, aData + aSize);
  const auto table = FindUnwindTable(data);
  if (!table) return 0;
  if ((table->stride != 8 && table->stride != 12) || table->count < 2 || table->pos > data.size() ||
      table->count > (data.size() - table->pos) / table->stride)
    std::abort();
  TBytes whole = data;
  EncodeTable(whole.data(), whole.size(), 0, *table);
  constexpr std::size_t kLead = kMaxTableStride + 3;
  for (std::size_t begin = table->pos; begin < table->End(); begin += 7 * piece) {
    const std::size_t lead = std::min(begin, kLead);
    const std::size_t length = std::min(piece * 3, data.size() - begin);
    TBytes window(data.begin() + static_cast<std::ptrdiff_t>(begin - lead),
                  data.begin() + static_cast<std::ptrdiff_t>(begin + length));
    EncodeTable(window.data(), window.size(), begin - lead, *table);
    if (!std::equal(window.begin() + static_cast<std::ptrdiff_t>(lead), window.end(),
                    whole.begin() + static_cast<std::ptrdiff_t>(begin)))
      std::abort();
  }
  TTableDecoder decoder(*table);
  for (std::size_t at = 0; at < whole.size(); at += piece)
    decoder.Feed(whole.data() + at, std::min(piece, whole.size() - at));
  if (whole != data) std::abort();
  return 0;
}
