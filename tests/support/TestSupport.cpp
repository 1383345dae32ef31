#include "TestSupport.h"

#include <atomic>
#include <random>

#include "GX_Error.h"

namespace gx::test {

TScratchFolder::TScratchFolder() {
  // Letters without r, w, i and p keep random names from reading as versions.
  static constexpr char kAlphabet[] = "abcdefghjkmnstuvxyz";
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  std::mt19937 random(device() ^ counter.fetch_add(1));
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  for (;;) {
    std::string name = "vmtest-";
    for (int i = 0; i < 10; ++i) name.push_back(kAlphabet[pick(random)]);
    const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
    if (std::filesystem::create_directory(candidate)) {
      fPath = candidate;
      return;
    }
  }
}

TScratchFolder::~TScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(fPath, ignored);
}

void WriteFile(const std::filesystem::path& aFileName, std::string_view aContent) {
  std::filesystem::create_directories(aFileName.parent_path());
  WriteFileBytes(aFileName, ToBytes(aContent));
}

std::string ReadFile(const std::filesystem::path& aFileName) {
  const TGXBytes bytes = ReadFileBytes(aFileName);
  return std::string(bytes.begin(), bytes.end());
}

TGXBytes ToBytes(std::string_view aText) {
  return TGXBytes(aText.begin(), aText.end());
}

}  // namespace gx::test
