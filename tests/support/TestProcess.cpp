// What the systems' ways of starting a child share; TestProcess_posix.cpp and TestProcess_win32.cpp start,
// watch and end it.
#include "TestProcess.h"

#include <map>

namespace gx::test {

namespace {

// Names by their bytes, or ignoring ASCII case where the system does.
struct TNameOrder {
  bool IgnoreCase = false;

  static char Upper(char aChar) {
    return aChar >= 'a' && aChar <= 'z' ? static_cast<char>(aChar - 32) : aChar;
  }

  bool operator()(const std::string& aLeft, const std::string& aRight) const {
    if (!IgnoreCase) return aLeft < aRight;
    const std::size_t common = std::min(aLeft.size(), aRight.size());
    for (std::size_t i = 0; i < common; ++i) {
      const char left = Upper(aLeft[i]);
      const char right = Upper(aRight[i]);
      if (left != right) return static_cast<unsigned char>(left) < static_cast<unsigned char>(right);
    }
    return aLeft.size() < aRight.size();
  }
};

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& aCurrent,
                                          const TProcessOptions& aOptions, bool aIgnoreCase) {
  std::map<std::string, std::string, TNameOrder> variables(TNameOrder{aIgnoreCase});
  for (const std::string& entry : aCurrent) {
    // Windows keeps the current folder of each drive in variables whose names start with "=".
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string::npos) continue;
    variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [name, value] : aOptions.Environment) {
    if (value) {
      // A name given in other case replaces the old spelling, too.
      variables.erase(name);
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

TProcessResult RunProcess(const std::vector<std::string>& aArguments, const TProcessOptions& aOptions,
                          std::chrono::milliseconds aLimit) {
  TChildProcess child(aArguments, aOptions);
  return child.Wait(aLimit);
}

std::vector<std::string> OutputLines(const std::string& aText) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < aText.size()) {
    const std::size_t end = aText.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(aText.substr(start));
      break;
    }
    lines.push_back(aText.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace gx::test
