/*
 * Builds printf-style message texts and throws them as TGXError. A failed assertion takes the same
 * path, with its unit path and line added in parentheses.
 */
#include "GX_Error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace gx {

std::string Format(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  va_list copy;
  va_copy(copy, args);
  // This first pass only measures the text. It uses up the copied list, so args is still unread
  // for the second pass that writes.
  const int length = std::vsnprintf(nullptr, 0, aFormat, copy);
  va_end(copy);
  std::string result;
  if (length > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), aFormat, args);
    result.assign(buffer.data(), static_cast<std::size_t>(length));
  }
  va_end(args);
  return result;
}

void RaiseError(const std::string& aMessage) {
  throw TGXError(aMessage);
}

std::string UnitPath(std::string_view aUnit) {
  return std::string("Utils_Common\\GameLauncher\\src\\").append(aUnit);
}

void AssertionFailed(std::string_view aMessage, std::string_view aUnit, int aLine) {
  const std::string text = aMessage.empty() ? std::string("Assertion failure") : std::string(aMessage);
  RaiseError(Format("%s (%s, line %d)", text.c_str(), UnitPath(aUnit).c_str(), aLine));
}

}  // namespace gx
