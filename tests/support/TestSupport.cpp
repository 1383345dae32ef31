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

std::string Pattern(std::size_t aSize, std::uint32_t aSeed) {
  std::string bytes(aSize, '\0');
  std::uint32_t state = aSeed;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string Edited(std::string aData, std::uint32_t aSeed) {
  aData[100] ^= 0x55;
  aData[aData.size() / 2] ^= 0x0F;
  aData.insert(aData.size() / 3, Pattern(3000, aSeed));
  aData.erase(aData.size() * 3 / 4, 2000);
  return aData;
}

void MakeTree(const std::filesystem::path& aRoot, const std::vector<TTreeItem>& aItems) {
  std::filesystem::create_directories(aRoot);
  for (const TTreeItem& item : aItems) {
    if (item.Path.ends_with('/')) {
      std::filesystem::create_directories(aRoot / item.Path);
      continue;
    }
    WriteFile(aRoot / item.Path, item.Content);
    std::filesystem::permissions(aRoot / item.Path, item.Mode);
  }
}

std::string ReadFile(const std::filesystem::path& aFileName) {
  const TGXBytes bytes = ReadFileBytes(aFileName);
  return std::string(bytes.begin(), bytes.end());
}

unsigned ModeOf(const std::filesystem::path& aFileName) {
  return static_cast<unsigned>(std::filesystem::status(aFileName).permissions() &
                               std::filesystem::perms::mask);
}

TGXBytes ToBytes(std::string_view aText) {
  return TGXBytes(aText.begin(), aText.end());
}

std::filesystem::path TestKeyFile(std::string_view aName) {
  return std::filesystem::path(VELDMARK_TEST_KEYS_DIR) / aName;
}

}  // namespace gx::test
