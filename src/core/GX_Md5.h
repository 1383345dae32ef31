// Digests fed in pieces (MD5 for patch scripts, SHA-256 for manifests): for files hashed while they are read
// or written, so that no file is read twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace gx {

// The digests the program uses: MD5 for patch scripts (a format it keeps), SHA-256 for build manifests.
enum class TGXDigestKind : std::uint8_t { dkMd5, dkSha256 };

// One digest fed in pieces (OpenSSL EVP): for files hashed while they are read or written, so that no file
// is read twice.
class TGXDigest {
 public:
  explicit TGXDigest(TGXDigestKind aKind);
  ~TGXDigest();
  TGXDigest(const TGXDigest&) = delete;
  TGXDigest& operator=(const TGXDigest&) = delete;

  void Update(const void* aData, std::size_t aSize);
  // The digest of everything fed since the last Final, into aOut (16 bytes for MD5, 32 for SHA-256); the
  // digest then starts over, so that one object hashes file after file.
  void Final(std::span<std::uint8_t> aOut);

 private:
  struct TDigestFree {
    void operator()(evp_md_ctx_st* aContext) const;
  };
  TGXDigestKind fKind;
  std::unique_ptr<evp_md_ctx_st, TDigestFree> fContext;
};

// Lowercase hexadecimal digits, two a byte.
std::string HexText(std::span<const std::uint8_t> aBytes);

class TGXMd5 {
 public:
  void Update(const void* aData, std::size_t aSize) { fDigest.Update(aData, aSize); }
  // 32 lowercase hexadecimal digits, as GetFileMD5 writes them.
  std::string Final();

 private:
  TGXDigest fDigest{TGXDigestKind::dkMd5};
};

}  // namespace gx
