// The texts of HTTP requests as the release server reads them: where a head ends, which heads are answered
// at all, and byte ranges. Request text goes into the log through PrintableForLog (GX_Utils).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "GX_Utils.h"

namespace gx {

namespace server {

// A real client's head is well under 2 KiB; the limits only bound what a hostile one can make us hold.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr int kMaxHeaderLines = 64;

// Where a request head ends: its text up to and with its last line's end, and where the next bytes start.
// Lines end in CR LF or, as some clients send them, in a bare LF.
struct THeadEnd {
  std::size_t Head = 0;
  std::size_t Next = 0;
};
std::optional<THeadEnd> FindHeadEnd(std::string_view aBuffer);

// A request head as this server answers it, or the refusal it gets instead.
struct TRequestHead {
  int RefusalStatus = 0;  // non-zero: refuse with this status, unanswered otherwise
  const char* RefusalReason = "";
  std::string_view Method;
  std::string_view Target;
  // The head handed on to httplib: the request line (an absolute-form target cut to its path), the header
  // lines each ending in CR LF without Range, and the empty line.
  std::string Forwarded;
  // Range is answered by the server itself (merged ranges, 416), never by httplib.
  std::optional<std::string> Range;
  bool CloseAfter = false;  // Connection: close, or HTTP/1.0
};

// Checks a complete head (aHead as FindHeadEnd delimits it) against the limits: a line with a bare CR or
// a folded line is refused with 400, as is HTTP/1.1 without Host; more than kMaxHeaderLines header lines
// with 431; any body (Content-Length other than 0, Transfer-Encoding) with 413, since nothing this server
// answers takes one.
TRequestHead ReadRequestHead(std::string_view aHead);

struct TByteRange {
  std::uint64_t Start = 0;
  std::uint64_t End = 0;  // one past the last byte
};

enum class TRangeOutcome { Whole, Partial, Unsatisfiable };

// RFC 9110 byte ranges against a file of aSize bytes. Ranges are merged where they overlap or touch, so no
// request makes the reply longer than the file; more than one range left is answered with the whole file
// (a client asking for several pieces gets them all, in one plain reply). A malformed header is ignored.
TRangeOutcome ResolveRanges(std::string_view aHeader, std::uint64_t aSize, TByteRange& aRange);

}  // namespace server
}  // namespace gx
