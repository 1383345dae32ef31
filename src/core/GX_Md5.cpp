// The MD5 helpers declared in GX_Utils.h. They stand apart so that only programs that hash files link and
// load OpenSSL; for the small tools that apply diffs, loading it is a noticeable part of their start-up.
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "GX_Error.h"
#include "GX_Md5.h"
#include "GX_Utils.h"

namespace gx {

namespace {

// Any kind but dkMd5 falls through to SHA-256, so a new kind needs a branch both here and in
// AlgorithmName.
const EVP_MD* Algorithm(TGXDigestKind aKind) {
  return aKind == TGXDigestKind::dkMd5 ? EVP_md5() : EVP_sha256();
}

const char* AlgorithmName(TGXDigestKind aKind) {
  return aKind == TGXDigestKind::dkMd5 ? "MD5" : "SHA-256";
}

}  // namespace

void TGXDigest::TDigestFree::operator()(EVP_MD_CTX* aContext) const {
  EVP_MD_CTX_free(aContext);
}

// A failed allocation short-circuits before the init call. When this raises, the destructor does
// not run, but fContext is already built and frees its context.
TGXDigest::TGXDigest(TGXDigestKind aKind) : fKind(aKind), fContext(EVP_MD_CTX_new()) {
  if (!fContext || EVP_DigestInit_ex(fContext.get(), Algorithm(fKind), nullptr) != 1)
    RaiseError(Format("%s is not available", AlgorithmName(fKind)));
}

TGXDigest::~TGXDigest() = default;

void TGXDigest::Update(const void* aData, std::size_t aSize) {
  if (EVP_DigestUpdate(fContext.get(), aData, aSize) != 1)
    RaiseError(Format("%s failed", AlgorithmName(fKind)));
}

void TGXDigest::Final(std::span<std::uint8_t> aOut) {
  // OpenSSL writes the whole digest without knowing aOut's size, so it lands here first; a 16-byte
  // aOut for SHA-256 then raises instead of being overrun.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The restart comes last because it wipes the finished state. If any step fails, aOut stays
  // untouched.
  if (EVP_DigestFinal_ex(fContext.get(), digest.data(), &length) != 1 || length != aOut.size() ||
      EVP_DigestInit_ex(fContext.get(), Algorithm(fKind), nullptr) != 1) {
    RaiseError(Format("%s failed", AlgorithmName(fKind)));
  }
  std::copy_n(digest.begin(), length, aOut.begin());
}

std::string HexText(std::span<const std::uint8_t> aBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(aBytes.size() * 2);
  for (const std::uint8_t byte : aBytes) {
    // High half first: 0xA7 gives kHex[10], "a", then kHex[7], "7".
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

std::string TGXMd5::Final() {
  // Must be exactly MD5's length, or TGXDigest::Final raises.
  std::array<std::uint8_t, 16> digest{};
  fDigest.Final(digest);
  return HexText(digest);
}

std::string GetFileMD5(const std::filesystem::path& aFileName) {
  TGXMd5 digest;
  // Block boundaries do not affect the digest, so the result equals GetBytesMD5 over the same
  // content.
  ForEachFileBlock(aFileName, [&digest](std::span<const std::uint8_t> aBlock) {
    digest.Update(aBlock.data(), aBlock.size());
  });
  return digest.Final();
}

std::string GetBytesMD5(std::span<const std::uint8_t> aBytes) {
  TGXMd5 digest;
  digest.Update(aBytes.data(), aBytes.size());
  return digest.Final();
}

}  // namespace gx
