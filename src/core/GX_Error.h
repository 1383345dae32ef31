// The project's one error type, the assertion macro and checked arithmetic.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace gx {

// Every failure of the program is a TGXError whose what() is the message text alone, so a worker can
// hand it on to the user unchanged.
class TGXError : public std::runtime_error {
 public:
  explicit TGXError(const std::string& aMessage) : std::runtime_error(aMessage) {}
};

// printf-style formatting into a std::string, for the fixed message texts of the program.
[[gnu::format(gnu_printf, 1, 2)]] std::string Format(const char* aFormat, ...);

[[noreturn]] void RaiseError(const std::string& aMessage);

// The source position of an assertion names the unit as the program's original layout did
// ("Utils_Common\GameLauncher\src\GX_Patcher"), so that reports stay comparable across platforms.
std::string UnitPath(std::string_view aUnit);

// Raises "<text> (<unit path>, line <line>)", with "Assertion failure" for an empty text.
[[noreturn]] void AssertionFailed(std::string_view aMessage, std::string_view aUnit, int aLine);

inline constexpr const char* kRangeCheckError = "Range check error";
inline constexpr const char* kIntegerOverflow = "Integer overflow";

// Converts between integer types, raising "Range check error" when the value does not fit.
template <typename To, typename From>
To CheckedCast(From aValue) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  if (!std::in_range<To>(aValue)) RaiseError(kRangeCheckError);
  return static_cast<To>(aValue);
}

// Sums and differences that raise "Integer overflow" instead of wrapping.
template <typename T>
T CheckedAdd(T aLeft, T aRight) {
  T result{};
  if (__builtin_add_overflow(aLeft, aRight, &result)) RaiseError(kIntegerOverflow);
  return result;
}

template <typename T>
T CheckedSub(T aLeft, T aRight) {
  T result{};
  if (__builtin_sub_overflow(aLeft, aRight, &result)) RaiseError(kIntegerOverflow);
  return result;
}

template <typename T>
T CheckedMul(T aLeft, T aRight) {
  T result{};
  if (__builtin_mul_overflow(aLeft, aRight, &result)) RaiseError(kIntegerOverflow);
  return result;
}

}  // namespace gx

// GX_ASSERT(condition, "GX_Patcher", 487) raises "Assertion failure (Utils_Common\...\GX_Patcher, line 487)";
// GX_ASSERT_MSG adds the assertion's own text in place of "Assertion failure".
#define GX_ASSERT(aCondition, aUnit, aLine)                     \
  do {                                                          \
    if (!(aCondition)) ::gx::AssertionFailed({}, aUnit, aLine); \
  } while (false)

#define GX_ASSERT_MSG(aCondition, aMessage, aUnit, aLine)             \
  do {                                                                \
    if (!(aCondition)) ::gx::AssertionFailed(aMessage, aUnit, aLine); \
  } while (false)
