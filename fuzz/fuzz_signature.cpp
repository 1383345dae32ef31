// Signature files arrive from the release server and lie beside local archives; key lists come from the
// build setting. Whatever the readers accept must print back to the same text, and an accepted signature
// must never hold for an archive the fixed key did not sign.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "GX_Error.h"
#include "GX_Signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::span<const std::uint8_t> bytes(aData, aSize);
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);

  try {
    const gx::TGXSignature signature = gx::TGXSignature::Parse(bytes);
    const std::string printed = signature.ToText();
    // Only the line end may differ from what was read.
    if (text != printed && text != printed.substr(0, printed.size() - 1) &&
        text != printed.substr(0, printed.size() - 1) + "\r\n") {
      std::abort();
    }
    const gx::TGXSignature again = gx::TGXSignature::Parse(
        std::span(reinterpret_cast<const std::uint8_t*>(printed.data()), printed.size()));
    if (!(again.Key == signature.Key) || again.Bytes != signature.Bytes) std::abort();
    // A random signature over the digest of the input: OpenSSL must answer, never crash; a match would
    // be a forgery.
    if (gx::SignatureMatches(signature, gx::DigestOfBytes(bytes))) std::abort();
  } catch (const gx::TGXError&) {
  }

  try {
    const gx::TGXPublicKeys keys = gx::PublicKeysFromText(text);
    for (const gx::TGXPublicKey& key : keys) {
      if (!(gx::TGXPublicKey::FromText(key.ToText()) == key)) std::abort();
      if (text.find(key.ToText()) == std::string_view::npos) std::abort();
    }
  } catch (const gx::TGXError&) {
  }
  return 0;
}
