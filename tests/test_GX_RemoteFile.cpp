// Archives read in ranges from the real release server in the test process, through the real server
// client; what crossed the network is read from the server's own log.
#include "GX_RemoteFile.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include "GX_Error.h"
#include "GX_PatchArchive.h"
#include "GX_ReleaseServer.h"
#include "GX_ServerAPI.h"
#include "GX_Utils.h"
#include "TestSupport.h"
#include "TestZip.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

std::string AsText(const TGXBytes& aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

// Where the central directory of a zip archive begins and how long it is, from its end record.
std::pair<std::int64_t, std::int64_t> CentralDirectory(const TGXBytes& aZip) {
  const std::uint8_t* end = aZip.data() + aZip.size() - 22;
  EXPECT_EQ(std::memcmp(end, "PK\5\6", 4), 0) << "an archive comment or zip64 record in the way";
  auto word = [](const std::uint8_t* aAt) {
    return static_cast<std::int64_t>(aAt[0] | aAt[1] << 8 | aAt[2] << 16 |
                                     static_cast<std::uint32_t>(aAt[3]) << 24);
  };
  return {word(end + 16), word(end + 12)};
}

// The release server on an ephemeral port over a scratch folder, noting its log lines.
class RemoteFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fServer.Start(); }

  void Publish(const std::string& aName, const TGXBytes& aBytes) {
    // Through a rename, as a publisher replaces an archive: the served file is another one at once.
    WriteFileBytes(fRelease / (aName + ".new"), aBytes);
    fs::rename(fRelease / (aName + ".new"), fRelease / aName);
  }

  std::string Url(const std::string& aName) const { return fServer.Origin() + "/files/" + aName; }

  // The requests the server logged for aName since the last call, each with the body bytes it sent.
  std::vector<std::pair<int, std::int64_t>> Served(const std::string& aName) {
    const std::regex line("GET /files/" + aName + R"( -> (\d+) \((\d+) bytes\))");
    std::vector<std::pair<int, std::int64_t>> served;
    const std::lock_guard lock(fLock);
    for (const std::string& text : fLog) {
      std::smatch match;
      if (std::regex_match(text, match, line)) served.emplace_back(std::stoi(match[1]), std::stoll(match[2]));
    }
    fLog.clear();
    return served;
  }

  // Whether the log agrees with what the remote file counted: every request a 206 of at most a piece.
  void ExpectServedAsCounted(const std::string& aName, const TGXRemoteFile& aRemote) {
    std::int64_t bytes = 0;
    const auto served = Served(aName);
    for (const auto& [status, size] : served) {
      EXPECT_EQ(status, 206);
      EXPECT_LE(size, kMaxRangePiece);
      bytes += size;
    }
    EXPECT_EQ(static_cast<std::int64_t>(served.size()), aRemote.Requests());
    EXPECT_EQ(bytes, aRemote.BytesFetched());
  }

  test::TScratchFolder fRelease;
  std::mutex fLock;
  std::vector<std::string> fLog;
  TGXReleaseServer fServer{fRelease.Path(), "127.0.0.1", 0, "", [this](const std::string& aLine) {
                             const std::lock_guard lock(fLock);
                             fLog.push_back(aLine);
                           }};
  TGXPlainQueue fQueue;
  TGXServerAPI fApi{fQueue, fServer.ApiUrl(), kClientName, {.Connect = 30000ms, .Read = 30000ms}};
};

TEST_F(RemoteFileTest, FetchesWhatIsAskedOrAnnouncedAndKeepsItInOneWindow) {
  const std::int64_t size = 20 * kMiB;
  const std::string content = test::Pattern(static_cast<std::size_t>(size), 3);
  Publish("plain.zip", TGXBytes(content.begin(), content.end()));
  TGXRemoteFile remote(fApi, Url("plain.zip"), size);
  EXPECT_EQ(remote.Size(), size);

  struct TStep {
    const char* What;
    std::int64_t Announced;  // ExpectRead before the read; 0: none
    std::int64_t Offset;
    std::int64_t Length;
    std::int64_t Requests;  // made by the read
    std::int64_t Bytes;     // fetched by the read
  };
  const std::int64_t piece = kMaxRangePiece;
  const std::int64_t least = kMinRangePiece;
  const TStep steps[] = {
      {"a small read fetches the least piece", 0, 1000, 100, 1, least},
      {"a read inside the window costs nothing", 0, 2000, 5000, 0, 0},
      {"a read past the window's end fetches from there", 0, 1000 + least - 50, 100, 1, least},
      {"a larger read fetches what it asks", 0, 5 * kMiB, 100000, 1, 100000},
      {"a read larger than a piece is fetched in pieces", 0, 6 * kMiB, 10 * kMiB, 2, 10 * kMiB},
      {"the end is never passed", 0, size - 10, 10, 1, 10},
      {"a read before a window that holds the end fetches up to it", 0, size - 300000, 46, 1, 300000 - 10},
      {"which keeps the end behind it", 0, size - 300000 + 46, 300000 - 46, 0, 0},
      {"an announced entry is fetched from its first read on", 12 * kMiB, 1 * kMiB, 30, 1, piece},
      {"announced bytes in the window cost nothing", 0, 1 * kMiB + 30, piece - 30, 0, 0},
      {"the rest of an announced entry follows", 0, 9 * kMiB, 10, 1, 4 * kMiB},
      {"a read outside the announced entry ends it", 0, 15 * kMiB, 100, 1, least},
      {"so going back is not announced any more", 0, 2 * kMiB, 100, 1, least},
      {"an announced entry may begin inside the window", 1 * kMiB, 2 * kMiB + 100, 10, 0, 0},
      {"and its rest is fetched on the first miss", 0, 2 * kMiB + least, 10, 1, 1 * kMiB + 100 - least},
      {"an announcement never runs past the end", 5 * kMiB, size - 1 * kMiB, 10, 1, 1 * kMiB},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    const std::int64_t requests = remote.Requests();
    const std::int64_t bytes = remote.BytesFetched();
    if (step.Announced > 0) remote.ExpectRead(step.Announced);
    TGXBytes read(static_cast<std::size_t>(step.Length));
    remote.ReadAt(step.Offset, read.data(), read.size());
    EXPECT_TRUE(AsText(read) == content.substr(static_cast<std::size_t>(step.Offset), read.size()));
    EXPECT_EQ(remote.Requests() - requests, step.Requests);
    EXPECT_EQ(remote.BytesFetched() - bytes, step.Bytes);
  }
  ExpectServedAsCounted("plain.zip", remote);
}

// The case the unit is for: a few entries of a large full build, fetched without the rest.
TEST_F(RemoteFileTest, ReadsAFewEntriesOfABuildForLittleMoreThanTheirOwnBytes) {
  std::mt19937 random(17);
  std::uniform_int_distribution<std::int64_t> sizes(200 * kKiB, 3 * kMiB);
  std::vector<test::TZipEntry> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string name = Format("Veldmark/data/file%02d.bin", i);
    // Incompressible, so a deflated entry is as large as a stored one: both kinds are read.
    entries.push_back({name,
                       test::Pattern(static_cast<std::size_t>(sizes(random)), static_cast<std::uint32_t>(i)),
                       i % 5 == 0});
    names.push_back(name);
  }
  const TGXBytes zip = test::MakeZip(entries);
  Publish("build.zip", zip);

  TGXRemoteFile remote(fApi, Url("build.zip"), static_cast<std::int64_t>(zip.size()));
  const TGXPatchArchive archive(remote, "build.zip");
  // The tail, holding the directory.
  EXPECT_EQ(remote.Requests(), 1);
  EXPECT_EQ(archive.EntryNames(), names);

  std::int64_t entryBytes = 0;
  // The last one borders on the tail already fetched, the first one begins the archive.
  for (const int index : {39, 0, 20}) {
    const std::string& name = names[static_cast<std::size_t>(index)];
    SCOPED_TRACE(name);
    const std::int64_t compressed = archive.EntryCompressedSize(name);
    entryBytes += compressed;
    remote.ExpectRead(compressed + static_cast<std::int64_t>(name.size()) + 1024);
    EXPECT_TRUE(AsText(archive.ReadEntry(name)) == entries[static_cast<std::size_t>(index)].fContent);
  }
  EXPECT_EQ(remote.Requests(), 4);
  const double expected = static_cast<double>(entryBytes + CentralDirectory(zip).second + 64 * kKiB);
  EXPECT_NEAR(static_cast<double>(remote.BytesFetched()), expected, 0.03 * expected)
      << "of an archive of " << zip.size() << " bytes";
  ExpectServedAsCounted("build.zip", remote);
}

// A build of thousands of files has a directory far larger than the tail the zip reader reads first.
TEST_F(RemoteFileTest, ALargeDirectoryCostsOneRequestMore) {
  std::vector<test::TZipEntry> entries;
  for (int i = 0; i < 3000; ++i)
    entries.push_back(
        {Format("Veldmark/data/levels/region%02d/tile%04d.dat", i / 100, i), Format("tile %d", i)});
  const TGXBytes zip = test::MakeZip(entries);
  const auto [directoryStart, directorySize] = CentralDirectory(zip);
  ASSERT_GT(directorySize, 4 * 64 * kKiB);
  Publish("tiles.zip", zip);

  TGXRemoteFile remote(fApi, Url("tiles.zip"), static_cast<std::int64_t>(zip.size()));
  const TGXPatchArchive archive(remote, "tiles.zip");
  EXPECT_EQ(remote.Requests(), 2);
  // The directory and the end record, nothing before them.
  EXPECT_EQ(remote.BytesFetched(), static_cast<std::int64_t>(zip.size()) - directoryStart);
  EXPECT_EQ(archive.EntryCount(), 3000);
  const std::string name = "Veldmark/data/levels/region17/tile1742.dat";
  remote.ExpectRead(archive.EntryCompressedSize(name) + static_cast<std::int64_t>(name.size()) + 1024);
  EXPECT_EQ(AsText(archive.ReadEntry(name)), "tile 1742");
  EXPECT_EQ(remote.Requests(), 3);
  ExpectServedAsCounted("tiles.zip", remote);
}

TEST_F(RemoteFileTest, FailuresNameTheArchiveWithTheServersAnswer) {
  const std::string entry = test::Pattern(100000, 1);
  const TGXBytes zip =
      test::MakeZip({{"a.bin", entry, false}, {"b.bin", entry, false}, {"c.bin", entry, false}});
  const auto size = static_cast<std::int64_t>(zip.size());
  TGXBytes replaced = zip;
  replaced[50] ^= 0xff;  // inside a.bin: the same size, another archive
  struct TCase {
    const char* What;
    std::function<void()> Change;  // after opening
    std::int64_t ListedSize;
    bool Stopped;
    std::string Error;  // <url> stands for the archive's URL
  };
  const std::string subject = "The patch archive \"r1.zip\" cannot be ";
  const TCase cases[] = {
      {"replaced after opening", [&] { Publish("r1.zip", replaced); }, size, false,
       subject + "read: \"<url>\" changed on the server"},
      {"removed after opening", [&] { fs::remove(fRelease / "r1.zip"); }, size, false,
       subject + "read: Bad reply code 404 - Not Found"},
      {"of another size than the list says",
       {},
       size + 1,
       false,
       subject + Format("opened: The server has \"<url>\" with %lld bytes, but its list says %lld",
                        static_cast<long long>(size), static_cast<long long>(size + 1))},
      {"stopped", {}, size, true, subject + "opened: Download cancelled"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Publish("r1.zip", zip);
    std::stop_source stop;
    if (c.Stopped) stop.request_stop();
    TGXRemoteFile remote(fApi, Url("r1.zip"), c.ListedSize, stop.get_token());
    std::string error = test::ErrorOf([&] {
      const TGXPatchArchive archive(remote, "r1.zip");
      if (c.Change) c.Change();
      remote.ExpectRead(archive.EntryCompressedSize("a.bin") + 1024);
      archive.ReadEntry("a.bin");
    });
    if (const auto at = error.find(Url("r1.zip")); at != std::string::npos)
      error.replace(at, Url("r1.zip").size(), "<url>");
    EXPECT_EQ(error, c.Error);
  }
}

// The log line of every reply carries the bytes of its body, as the client received them.
TEST_F(RemoteFileTest, TheServerLogsTheBodyBytesOfEveryReply) {
  Publish("plain.zip", test::ToBytes(test::Pattern(100000)));
  httplib::Client http("127.0.0.1", fServer.Port());
  struct TCase {
    const char* Method;
    std::string Path;
    httplib::Headers Headers;
  };
  const TCase cases[] = {
      {"GET", "/files/plain.zip", {}},
      {"GET", "/files/plain.zip", {{"Range", "bytes=10-1033"}}},
      {"GET", "/files/plain.zip", {{"Range", "bytes=99990-"}}},
      {"GET", "/files/plain.zip", {{"Range", "bytes=200000-"}}},
      {"HEAD", "/files/plain.zip", {}},
      {"GET", "/files/missing.zip", {}},
      {"GET", std::string(kServerApiPath) + "vd_files", {}},
      // Refused from its head, before httplib sees it.
      {"POST", "/files/plain.zip", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    const std::string method = c.Method;
    const httplib::Result reply = method == "GET"    ? http.Get(c.Path, c.Headers)
                                  : method == "HEAD" ? http.Head(c.Path, c.Headers)
                                                     : http.Post(c.Path, c.Headers, "abc", "text/plain");
    ASSERT_TRUE(reply);
    const std::string line =
        Format("%s %s -> %d (%zu bytes)", c.Method, c.Path.c_str(), reply->status, reply->body.size());
    const std::lock_guard lock(fLock);
    EXPECT_EQ(fLog, std::vector<std::string>{line});
    fLog.clear();
  }
}

}  // namespace
}  // namespace gx
