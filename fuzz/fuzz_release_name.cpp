// The file name in a download request reaches the release server from the network: whatever it accepts
// must name a file directly in its folder, and the name's URL form must decode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "GX_ReleaseServer.h"

namespace {

int HexValue(char aDigit) {
  if (aDigit >= '0' && aDigit <= '9') return aDigit - '0';
  if (aDigit >= 'A' && aDigit <= 'F') return aDigit - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view name(reinterpret_cast<const char*>(aData), aSize);
  const std::string encoded = gx::PercentEncode(name);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size()) std::abort();
    const int high = HexValue(encoded[i + 1]);
    const int low = HexValue(encoded[i + 2]);
    if (high < 0 || low < 0) std::abort();
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (decoded != name) std::abort();
  // Outside the escapes only unreserved characters remain, which no URL parser reads as syntax.
  for (const char c : encoded) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
    if (!unreserved) std::abort();
  }

  if (!gx::IsServableName(name)) return 0;
  if (name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) std::abort();
  const std::filesystem::path root = "/srv/releases";
  const std::filesystem::path file = root / std::string(name);
  if (file.parent_path() != root || file.filename() != std::string(name)) std::abort();
  return 0;
}
