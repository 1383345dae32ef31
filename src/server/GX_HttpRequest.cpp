/*
 * Works on raw request text without keeping any state. FindHeadEnd finds the empty line that
 * closes a head, ReadRequestHead walks the lines before it once and either refuses the request or
 * rebuilds it for httplib, and ResolveRanges reduces a Range value, which ReadRequestHead sets
 * aside, to at most one span of a file. Method and Target are views into the text passed in, so
 * that text must stay alive and unchanged while they are used.
 */
#include "GX_HttpRequest.h"

#include <algorithm>
#include <vector>

#include "GX_Error.h"
#include "GX_Utils.h"

namespace gx {

namespace {

std::string_view Trim(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

// Takes digits only, no sign or space, and leaves aValue alone on failure. Nineteen digits reach
// at most 9999999999999999999, which fits in 64 bits, so the sum cannot overflow; longer text is
// refused.
bool ParseNumber(std::string_view aText, std::uint64_t& aValue) {
  if (aText.empty() || aText.size() > 19) return false;
  std::uint64_t value = 0;
  for (const char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  aValue = value;
  return true;
}

}  // namespace

namespace server {

// For "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, which gives Head 16 and Next 18: the head
// keeps its last line end but not the empty line. A buffer that stops after "\n\r" gives nothing
// yet, and the next call searches from the start again.
std::optional<THeadEnd> FindHeadEnd(std::string_view aBuffer) {
  for (std::size_t at = aBuffer.find('\n'); at != std::string_view::npos; at = aBuffer.find('\n', at + 1)) {
    if (at + 1 < aBuffer.size() && aBuffer[at + 1] == '\n') return THeadEnd{at + 1, at + 2};
    if (at + 2 < aBuffer.size() && aBuffer[at + 1] == '\r' && aBuffer[at + 2] == '\n')
      return THeadEnd{at + 1, at + 3};
  }
  return std::nullopt;
}

TRequestHead ReadRequestHead(std::string_view aHead) {
  TRequestHead request;
  std::string headers;
  headers.reserve(aHead.size() + 2);
  bool hasBody = false;
  bool badLine = false;
  bool hasHost = false;
  int lines = 0;
  std::string_view requestLine;
  for (std::size_t at = 0; at < aHead.size();) {
    const std::size_t end = aHead.find('\n', at);
    // Without a final LF, end is npos and substr cuts the length to what is left.
    std::string_view line = aHead.substr(at, end - at);
    at = end == std::string_view::npos ? aHead.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // httplib is handed the lines as this loop sees them, each with CR LF; a bare CR, where a peer might
    // see a line end, is refused, and so is a folded line (obsolete, and a way to hide a header).
    if (line.find('\r') != std::string_view::npos ||
        (lines > 0 && !line.empty() && (line.front() == ' ' || line.front() == '\t'))) {
      badLine = true;
      break;
    }
    if (lines++ == 0) {
      requestLine = line;
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view field = Trim(line.substr(0, colon));
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : Trim(line.substr(colon + 1));
    auto is = [&](std::string_view aName) {
      // Equal sizes turn the suffix test into a comparison of the whole name, ignoring case.
      return field.size() == aName.size() && EndsWithIgnoringAsciiCase(field, aName);
    };
    if (is("content-length")) {
      // Once set it stays set, so a second Content-Length of 0 cannot undo an earlier one that
      // announced a body.
      hasBody = hasBody || value != "0";
    } else if (is("transfer-encoding")) {
      hasBody = true;
    } else if (is("range")) {
      request.Range = std::string(value);
      // Skips the append below, which keeps Range out of what httplib sees. If the header is
      // repeated, the last value stands.
      continue;
    } else if (is("connection")) {
      request.CloseAfter = request.CloseAfter || EndsWithIgnoringAsciiCase(value, "close");
    } else if (is("host")) {
      hasHost = true;
    }
    headers.append(line).append("\r\n");
  }
  // Method and Target are filled in before any refusal, so a refused request still carries them;
  // Forwarded is still empty then.
  const std::size_t space = requestLine.find(' ');
  request.Method = requestLine.substr(0, space);
  const std::size_t lastSpace = requestLine.rfind(' ');
  // The target is everything between the first and the last space, so "GET /a b HTTP/1.1" gives
  // "/a b". With fewer than two spaces it is empty.
  request.Target = space == std::string_view::npos || lastSpace <= space
                       ? std::string_view()
                       : requestLine.substr(space + 1, lastSpace - space - 1);
  const std::string_view version =
      lastSpace == std::string_view::npos ? std::string_view() : requestLine.substr(lastSpace + 1);
  auto refuse = [&](int aStatus, const char* aReason) {
    request.RefusalStatus = aStatus;
    request.RefusalReason = aReason;
    return request;
  };
  if (badLine) return refuse(400, "Bad Request");
  // The request line is not counted: 64 header lines pass, the 65th is refused.
  if (lines - 1 > kMaxHeaderLines) return refuse(431, "Request Header Fields Too Large");
  // A request of HTTP/1.1 without Host is malformed, whatever this server would answer it.
  if (version == "HTTP/1.1" && !hasHost) return refuse(400, "Bad Request");
  // Nothing this server answers takes a body: refused by its header, never read, never inflated.
  if (hasBody) return refuse(413, "Payload Too Large");
  request.Forwarded = requestLine;
  // A target in absolute form (as proxies send it) stands for the path after its authority; this server
  // answers for one site, whatever the host.
  const std::string_view target = request.Target;
  if (StartsWithIgnoringAsciiCase(target, "http://") || StartsWithIgnoringAsciiCase(target, "https://")) {
    const std::size_t path = target.find('/', target.find("://") + 3);
    request.Forwarded =
        std::string(request.Method) + " " +
        std::string(path == std::string_view::npos ? std::string_view("/") : target.substr(path)) + " " +
        std::string(version);
  }
  request.Forwarded.append("\r\n").append(headers).append("\r\n");
  request.CloseAfter = request.CloseAfter || version == "HTTP/1.0";
  return request;
}

// Collects the pieces as half-open spans cut to the file, then sorts and merges them. aRange is
// written only for Partial.
TRangeOutcome ResolveRanges(std::string_view aHeader, std::uint64_t aSize, TByteRange& aRange) {
  aHeader = Trim(aHeader);
  if (!aHeader.starts_with("bytes=")) return TRangeOutcome::Whole;
  aHeader.remove_prefix(6);
  std::vector<TByteRange> ranges;
  while (!aHeader.empty()) {
    const std::size_t comma = aHeader.find(',');
    const std::string_view piece = Trim(aHeader.substr(0, comma));
    aHeader = comma == std::string_view::npos ? std::string_view() : aHeader.substr(comma + 1);
    if (piece.empty()) continue;
    const std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return TRangeOutcome::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (dash == 0) {
      if (!ParseNumber(piece.substr(1), last)) return TRangeOutcome::Whole;
      // The last bytes of the file: "-500" of 1000 bytes gives 500 to 1000, and of 300 bytes the
      // whole file, since min keeps the subtraction from wrapping.
      if (last > 0 && aSize > 0) ranges.push_back({aSize - std::min(last, aSize), aSize});
      continue;
    }
    if (!ParseNumber(piece.substr(0, dash), first)) return TRangeOutcome::Whole;
    if (dash + 1 == piece.size()) {
      // An open end is the largest number, which the cut to the file size below brings down to the
      // last byte.
      last = UINT64_MAX;
    } else if (!ParseNumber(piece.substr(dash + 1), last) || last < first) {
      return TRangeOutcome::Whole;
    }
    // A piece that starts past the end is dropped without spoiling the others. The test also
    // ensures aSize is at least 1, so aSize - 1 cannot wrap, and cutting before adding 1 keeps
    // UINT64_MAX from overflowing.
    if (first < aSize) ranges.push_back({first, std::min(last, aSize - 1) + 1});
  }
  if (ranges.empty()) return TRangeOutcome::Unsatisfiable;
  std::sort(ranges.begin(), ranges.end(),
            [](const TByteRange& aLeft, const TByteRange& aRight) { return aLeft.Start < aRight.Start; });
  TByteRange merged = ranges.front();
  for (const TByteRange& range : ranges) {
    // Sorted by start, so one gap settles it: 0-99 and 100-199 become 0 to 200, while 0-99 and
    // 200-299 leave a gap and get the whole file.
    if (range.Start > merged.End) return TRangeOutcome::Whole;
    merged.End = std::max(merged.End, range.End);
  }
  if (merged.Start == 0 && merged.End == aSize) return TRangeOutcome::Whole;
  aRange = merged;
  return TRangeOutcome::Partial;
}

}  // namespace server
}  // namespace gx
