// The MD5 helpers declared in GX_Utils.h. They stand apart so that only programs that hash files link and
// load OpenSSL; for the small tools that apply diffs, loading it is a noticeable part of their start-up.
#include <openssl/evp.h>

#include <array>

#include "GX_Error.h"
#include "GX_Md5.h"
#include "GX_Utils.h"

namespace gx {

void TGXMd5::TDigestFree::operator()(EVP_MD_CTX* aContext) const {
  EVP_MD_CTX_free(aContext);
}

TGXMd5::TGXMd5() : fContext(EVP_MD_CTX_new()) {
  if (!fContext || EVP_DigestInit_ex(fContext.get(), EVP_md5(), nullptr) != 1)
    RaiseError("MD5 is not available");
}

TGXMd5::~TGXMd5() = default;

void TGXMd5::Update(const void* aData, std::size_t aSize) {
  if (EVP_DigestUpdate(fContext.get(), aData, aSize) != 1) RaiseError("MD5 failed");
}

std::string TGXMd5::Final() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(fContext.get(), digest.data(), &length) != 1) RaiseError("MD5 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

std::string GetFileMD5(const std::filesystem::path& aFileName) {
  TGXMd5 digest;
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
