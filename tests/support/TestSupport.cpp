/*
 * Fixtures the tests build on: scratch folders, environment variables, file trees, repeatable file
 * content and checks of the machine. Folders and variables are undone by destructors, so a test
 * that ends early still cleans up. MakeTree writes its files through WriteFile, and Edited takes
 * the block it inserts from Pattern, so the same seeds give the same trees on every run.
 */
#include "TestSupport.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <atomic>
#include <cstdlib>
#include <random>
#include <utility>

#include "GX_Error.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"

namespace gx::test {

TScratchFolder::TScratchFolder() {
  // Letters without r, w, i and p keep random names from reading as versions.
  static constexpr char kAlphabet[] = "abcdefghjkmnstuvxyz";
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  // The counter gives two folders of one process different seeds even when the device repeats a
  // value.
  std::mt19937 random(device() ^ counter.fetch_add(1));
  // Both bounds are inclusive: 19 letters and the closing zero make sizeof 20, so the last index
  // is 18.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  for (;;) {
    std::string name = "vmtest-";
    for (int i = 0; i < 10; ++i) name.push_back(kAlphabet[pick(random)]);
    const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
    // Creating the folder is itself the test for a free name: false means it exists already, and
    // another name is drawn.
    if (std::filesystem::create_directory(candidate)) {
      fPath = candidate;
      return;
    }
  }
}

TScratchFolder::~TScratchFolder() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(fPath, ignored);
}

std::filesystem::path TScratchFolder::operator/(std::string_view aName) const {
  return fPath / platform::PathFromText(aName);
}

std::string TScratchFolder::WithSeparator() const {
  return platform::PathText(fPath) + "/";
}

TScopedVariable::TScopedVariable(std::string aName, const std::optional<std::string>& aValue)
    : fName(std::move(aName)) {
  // Copied before Set changes the variable, as the pointer may not outlive that. Without a
  // previous value fPrevious stays empty and the destructor removes the variable.
  if (const char* previous = std::getenv(fName.c_str())) fPrevious = previous;
  Set(aValue);
}

TScopedVariable::~TScopedVariable() {
  Set(fPrevious);
}

void TScopedVariable::Set(const std::optional<std::string>& aValue) {
#ifdef _WIN32
  // The C runtime's copy and the process's own environment (which children get) change together.
  _putenv((fName + "=" + aValue.value_or("")).c_str());
#else
  if (aValue) {
    ::setenv(fName.c_str(), aValue->c_str(), 1);
  } else {
    ::unsetenv(fName.c_str());
  }
#endif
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
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    // Seed 1 gives state 0x41C67EA6 and so the byte 0x41.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Needs more than 100 bytes. With 60000, bytes 100 and 30000 change, 3000 bytes go in at 20000,
// and 2000 of the 63000 go out at 47250, leaving 61000.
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
    const std::filesystem::path path = aRoot / platform::PathFromText(item.Path);
    if (item.Path.ends_with('/')) {
      std::filesystem::create_directories(path);
      continue;
    }
    WriteFile(path, item.Content);
    // Set after writing, so an item may be read-only.
    std::filesystem::permissions(path, item.Mode);
  }
}

std::string ReadFile(const std::filesystem::path& aFileName) {
  const TGXBytes bytes = ReadFileBytes(aFileName);
  return std::string(bytes.begin(), bytes.end());
}

unsigned ModeOf(const std::filesystem::path& aFileName) {
  // status follows links, so a link gives the mode of its target.
  return static_cast<unsigned>(std::filesystem::status(aFileName).permissions() &
                               std::filesystem::perms::mask);
}

TGXBytes ToBytes(std::string_view aText) {
  return TGXBytes(aText.begin(), aText.end());
}

bool SevenZipMissing() {
#ifdef _WIN32
  try {
    FindSevenZip();
    return false;
  } catch (const TGXError&) {
    return true;
  }
#else
  return false;
#endif
}

std::string MissingFileReason() {
  const TScratchFolder folder;
  const std::string error = ErrorOf([&] { platform::TGXFile::OpenForReading(folder / "missing"); });
  // The reason follows the quoted path: the 3 skipped characters are the closing quote, the full
  // stop and the space.
  const std::string::size_type reason = error.find("\". ");
  return reason == std::string::npos ? error : error.substr(reason + 3);
}

bool RunningUnderWine() {
#ifdef _WIN32
  const HMODULE system = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function, Windows' own does not.
  return system != nullptr && GetProcAddress(system, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::filesystem::path TestKeyFile(std::string_view aName) {
  return std::filesystem::path(VELDMARK_TEST_KEYS_DIR) / aName;
}

}  // namespace gx::test
