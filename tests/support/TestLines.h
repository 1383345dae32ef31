// Checks of the lines a program printed or logged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace gx::test {

// aExpected appear in aLines in this order; a line ending in "*" matches any line that starts with the
// rest. Other lines may come between.
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& aLines,
                                          const std::vector<std::string>& aExpected) {
  auto at = aLines.begin();
  for (const std::string& expected : aExpected) {
    at = std::find_if(at, aLines.end(), [&](const std::string& aLine) {
      return expected.ends_with('*') ? aLine.starts_with(expected.substr(0, expected.size() - 1))
                                     : aLine == expected;
    });
    if (at == aLines.end())
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << expected << "\"";
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace gx::test
