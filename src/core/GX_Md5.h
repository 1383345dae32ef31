// One MD5 digest fed in pieces: for files hashed while they are written, so that no file is read twice.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace gx {

class TGXMd5 {
 public:
  TGXMd5();
  ~TGXMd5();
  TGXMd5(const TGXMd5&) = delete;
  TGXMd5& operator=(const TGXMd5&) = delete;

  void Update(const void* aData, std::size_t aSize);
  // 32 lowercase hexadecimal digits, as GetFileMD5 writes them.
  std::string Final();

 private:
  struct TDigestFree {
    void operator()(evp_md_ctx_st* aContext) const;
  };
  std::unique_ptr<evp_md_ctx_st, TDigestFree> fContext;
};

}  // namespace gx
