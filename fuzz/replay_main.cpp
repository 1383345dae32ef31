// Runs a fuzz target over saved inputs (files, or folders of files) without libFuzzer, so that every
// build replays the corpus and the regression inputs as an ordinary test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize);

namespace {

int Replay(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path root(argv[i]);
    if (std::filesystem::is_directory(root)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      for (const auto& file : files) {
        Replay(file);
        ++count;
      }
    } else {
      Replay(root);
      ++count;
    }
  }
  // An empty replay would pass while testing nothing.
  std::printf("replayed %zu inputs\n", count);
  return count > 0 ? 0 : 1;
}
