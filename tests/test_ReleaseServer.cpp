// The release server in the test process on an ephemeral port, read by the real server client and bundle
// list, exactly as the launcher reads it.
#include "GX_ReleaseServer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "GX_Bundles.h"
#include "GX_Error.h"
#include "GX_Manifest.h"
#include "GX_ServerAPI.h"
#include "GX_Signature.h"
#include "GX_Utils.h"
#include "TestProcess.h"
#include "TestSupport.h"
#include "TestZip.h"
#include "platform/GX_Platform.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A client of its own on a plain socket, for what no well-behaved HTTP client sends.
class TRawClient {
 public:
  // aReceiveBuffer, when set, keeps the socket's receive buffer that small, so that a client that does not
  // read fills it soon and the server's socket stops taking bytes.
  explicit TRawClient(int aPort, int aReceiveBuffer = 0) : fSocket(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (aReceiveBuffer > 0)
      ::setsockopt(fSocket, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof(aReceiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(aPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      RaiseError("Cannot connect to the test server");
    }
  }
  ~TRawClient() { ::close(fSocket); }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  // False once the server has closed the connection.
  bool Send(std::string_view aData) {
    while (!aData.empty()) {
      const ssize_t sent = ::send(fSocket, aData.data(), aData.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      aData.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // What the server sends until it ends with aEnd; empty when it closes or aWait passes before that.
  std::optional<std::string> ReceiveUntilEnd(std::string_view aEnd, std::chrono::milliseconds aWait = 20s) {
    return Receive(aEnd, aWait);
  }

  // Everything the server sends until it closes the connection; empty when it is still open after aWait.
  std::optional<std::string> ReceiveUntilClosed(std::chrono::milliseconds aWait = 20s) {
    return Receive({}, aWait);
  }

 private:
  std::optional<std::string> Receive(std::string_view aEnd, std::chrono::milliseconds aWait) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + aWait;
    while (aEnd.empty() || !received.ends_with(aEnd)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fSocket, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t count = ::recv(fSocket, chunk, sizeof(chunk), 0);
      if (count <= 0) return aEnd.empty() ? std::optional(received) : std::nullopt;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return received;
  }

  int fSocket;
};

std::vector<std::string> StatusLines(const std::string& aReplies) {
  std::vector<std::string> lines;
  for (std::size_t at = aReplies.find("HTTP/1.1 "); at != std::string::npos;
       at = aReplies.find("HTTP/1.1 ", at + 1)) {
    lines.push_back(aReplies.substr(at, aReplies.find("\r\n", at) - at));
  }
  return lines;
}

// A self-signed certificate for 127.0.0.1 and its key, made by the openssl program, beside an empty
// release folder.
struct TTlsRelease {
  test::TScratchFolder Folder;
  fs::path Cert = Folder / "cert.pem";
  fs::path Key = Folder / "key.pem";
  fs::path Root = Folder / "releases";
  bool Ready = fs::create_directories(Root) &&
               std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            Key.string() + "' -out '" + Cert.string() + "' >/dev/null 2>&1")
                               .c_str()) == 0;
};

const std::string kListPath = std::string(kServerApiPath) + "vd_files";

class ReleaseServerTest : public ::testing::Test {
 protected:
  ReleaseServerTest() : fServer(fFolder.Path(), "127.0.0.1", 0) { fServer.Start(); }

  void Put(const std::string& aName, const std::string& aContent) {
    test::WriteFile(fFolder / aName, aContent);
    fContents[aName] = aContent;
  }

  // The file list through the launcher's own client; fails the test on a failed request.
  std::string FetchList() {
    std::optional<std::string> body;
    std::string failure;
    fClient.FileListGet([&](const std::string& aJson) { body = aJson; },
                        [&](const std::string& aError) { failure = aError; });
    EXPECT_TRUE(fQueue.DrainUntil([&] { return body.has_value() || !failure.empty(); }, 60s));
    EXPECT_EQ(failure, "");
    return body.value_or("");
  }

  std::string Download(const std::string& aUrl) {
    TGXMemoryStream stream;
    fClient.FileGet(aUrl, stream, [] {});
    return std::string(stream.Bytes().begin(), stream.Bytes().end());
  }

  test::TScratchFolder fFolder;
  TGXReleaseServer fServer;
  TGXPlainQueue fQueue;
  TGXServerAPI fClient{fQueue, fServer.ApiUrl(), kClientName, {.Connect = 30000ms, .Read = 30000ms}};
  std::map<std::string, std::string> fContents;
};

TEST_F(ReleaseServerTest, ListsTheArchivesOfItsFolderForTheBundleList) {
  Put("Veldmark Alpha r100.7z", "full build 100");
  Put("Veldmark Alpha r101.7z", "full build 101, a little longer");
  Put("Veldmark Alpha r100-r101.zip", "patch");
  Put("Veldmark Alpha wip r200-r201.ZIP", "unstable patch");
  // Not archives, not plain files, or names the server would refuse to serve: never listed.
  test::WriteFile(fFolder / "notes.txt", "not an archive");
  test::WriteFile(fFolder / "Veldmark Alpha r100.7z.part", "half uploaded");
  test::WriteFile(fFolder / "a..b.zip", "a name with two dots");
  fs::create_directories(fFolder / "folder.zip");
  test::WriteFile(fFolder / "folder.zip" / "inner.zip", "inside a subfolder");
  test::WriteFile(fFolder.Path().parent_path() / (fFolder.Path().filename().string() + "-outside.zip"), "x");
  fs::create_symlink(fFolder.Path().parent_path() / (fFolder.Path().filename().string() + "-outside.zip"),
                     fFolder / "link.zip");

  TGXBundles bundles;
  bundles.LoadFromJsonString(FetchList());
  fs::remove(fFolder.Path().parent_path() / (fFolder.Path().filename().string() + "-outside.zip"));

  // Sorted by name in byte order: '-' before '.', upper case before lower case.
  const std::vector<std::string> names = {"Veldmark Alpha r100-r101.zip", "Veldmark Alpha r100.7z",
                                          "Veldmark Alpha r101.7z", "Veldmark Alpha wip r200-r201.ZIP"};
  ASSERT_EQ(bundles.Count(), static_cast<int>(names.size()));
  for (int i = 0; i < bundles.Count(); ++i) {
    const TGXBundle& bundle = bundles.GetItem(i);
    EXPECT_EQ(bundle.Name, names[i]);
    EXPECT_EQ(bundle.Size, static_cast<std::int64_t>(fContents[bundle.Name].size())) << bundle.Name;
    EXPECT_EQ(bundle.Location, TGXBundleLocation::blServer);
    EXPECT_TRUE(bundle.Url2.starts_with(fServer.Origin() + "/files/Veldmark%20Alpha%20")) << bundle.Url2;
  }
  EXPECT_EQ(bundles.GetItem(3).Version.Branch, TGXGameBranch::gbUnstable);

  // The list leads the launcher from the installed build to the newest one.
  TGXPatchChain chain;
  chain.TryToAssemble(TGXGameBranch::gbStable, 100, &bundles);
  EXPECT_EQ(chain.ChainType(), TGXPatchChainType::pcCanPatch);
  ASSERT_EQ(chain.Count(), 1);
  EXPECT_EQ(chain.GetItem(0).Name, "Veldmark Alpha r100-r101.zip");

  // The reply is JSON by its header too, and an empty folder gives an empty array.
  httplib::Client http("127.0.0.1", fServer.Port());
  const auto reply = http.Get(std::string(kServerApiPath) + "vd_files");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
  for (const std::string& name : names) fs::remove(fFolder / name);
  EXPECT_EQ(FetchList(), "[]");
}

TEST_F(ReleaseServerTest, DownloadsEveryListedFileByItsUrl) {
  // Names that only survive when the URL encodes them, and a file larger than one send block.
  Put("Veldmark Alpha r100.7z", test::Pattern(3 * 1024 * 1024 + 17, 1));
  Put("100% done #1 & more+.zip", test::Pattern(1000, 2));
  Put("caf\xc3\xa9 r5.zip", test::Pattern(10, 3));
  // Listed by the server, but no archive is empty: the launcher leaves it out and says so.
  Put("empty.zip", "");

  TGXBundles bundles;
  EXPECT_EQ(
      bundles.LoadFromJsonString(FetchList()),
      std::vector<std::string>{"The server lists \"empty.zip\" with an invalid size (0); it is left out"});
  ASSERT_EQ(bundles.Count(), 3);
  for (int i = 0; i < bundles.Count(); ++i) {
    const TGXBundle& bundle = bundles.GetItem(i);
    SCOPED_TRACE(bundle.Name);
    EXPECT_EQ(bundle.Url2.find(' '), std::string::npos);
    EXPECT_TRUE(Download(bundle.Url2) == fContents.at(bundle.Name));
  }
}

// An archive of 2 GiB and more is listed with its size, shown right, and continued by a Range request past
// the 32-bit offsets. Both the archive and the part are sparse, so only the last bytes cost disk space or
// cross the network.
TEST_F(ReleaseServerTest, ListsAndContinuesArchivesOfTwoGibibytesAndMore) {
  const std::string name = "Veldmark Alpha r100-r200.zip";
  const std::int64_t size = (std::int64_t{5} << 30) + 123;
  const std::string tail = test::Pattern(100000, 7);
  const fs::path archive = fFolder / name;
  test::WriteFile(archive, "");
  fs::resize_file(archive, static_cast<std::uintmax_t>(size - static_cast<std::int64_t>(tail.size())));
  {
    std::ofstream out(archive, std::ios::binary | std::ios::app);
    out << tail;
  }
  ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(archive)), size);

  TGXBundles bundles;
  EXPECT_EQ(bundles.LoadFromJsonString(FetchList()), std::vector<std::string>{});
  ASSERT_EQ(bundles.Count(), 1);
  EXPECT_EQ(bundles.GetItem(0).Size, size);
  EXPECT_EQ(BytesToText(bundles.GetItem(0).Size), "5gb");
  TGXPatchChain chain;
  chain.TryToAssemble(TGXGameBranch::gbStable, 100, &bundles);
  EXPECT_EQ(chain.ChainType(), TGXPatchChainType::pcCanPatch);
  EXPECT_EQ(chain.GetChainAsString(), "100 -> 200 (5gb)");

  // A part that an earlier run left just before the last bytes, with the validator the server gave it.
  test::TScratchFolder cache;
  const fs::path part = cache / "part.zip";
  const std::int64_t have = size - static_cast<std::int64_t>(tail.size());
  test::WriteFile(part, "");
  fs::resize_file(part, static_cast<std::uintmax_t>(have));
  struct stat status {};
  ASSERT_EQ(::stat(archive.c_str(), &status), 0);
  test::WriteFile(part.string() + kDownloadValidatorSuffix, ReleaseFileTag(status));

  std::vector<std::int64_t> progress;
  fClient.FileGetResumable(bundles.GetItem(0).Url2, part, size,
                           [&](std::int64_t aHave) { progress.push_back(aHave); });
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), have);
  EXPECT_EQ(progress.back(), size);
  ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(part)), size);
  std::ifstream in(part, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - static_cast<std::int64_t>(tail.size())));
  std::string read(tail.size(), '\0');
  in.read(read.data(), static_cast<std::streamsize>(read.size()));
  EXPECT_TRUE(read == tail);

  // Whole, it is asked for the range past its end: the server's 416 says it is still the archive.
  progress.clear();
  fClient.FileGetResumable(bundles.GetItem(0).Url2, part, size,
                           [&](std::int64_t aHave) { progress.push_back(aHave); });
  EXPECT_EQ(progress, (std::vector<std::int64_t>{size, size}));
}

// A list that names an archive larger than the server's file once made every run download it whole and fail
// short. The server's own size now ends each run at once, in words naming both sizes.
TEST_F(ReleaseServerTest, AListedSizeThatIsNotTheArchivesFailsAtOnceEveryRun) {
  Put("Veldmark Alpha r1-r2.zip", test::Pattern(300000, 4));
  TGXBundles bundles;
  bundles.LoadFromJsonString(FetchList());
  ASSERT_EQ(bundles.Count(), 1);
  const std::string url = bundles.GetItem(0).Url2;
  const std::string listedLarger =
      "The server has \"" + url + "\" with 300000 bytes, but its list says 300001";
  const std::string listedSmaller =
      "The server has \"" + url + "\" with 300000 bytes, but its list says 299999";

  test::TScratchFolder cache;
  const fs::path part = cache / "part.zip";
  const fs::path validator = part.string() + kDownloadValidatorSuffix;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(test::ErrorOf([&] { fClient.FileGetResumable(url, part, 300001, [](std::int64_t) {}); }),
              listedLarger);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(test::ErrorOf([&] { fClient.FileGetResumable(url, part, 299999, [](std::int64_t) {}); }),
              listedSmaller);
    EXPECT_FALSE(fs::exists(part));
  }

  // A whole part that an earlier version kept against the larger size: the server's 416 names its size, and
  // the part waits for the list or the archive to be put right, with nothing fetched again.
  test::WriteFile(part, fContents.begin()->second);
  struct stat status {};
  ASSERT_EQ(::stat((fFolder / "Veldmark Alpha r1-r2.zip").c_str(), &status), 0);
  test::WriteFile(validator, ReleaseFileTag(status));
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(test::ErrorOf([&] { fClient.FileGetResumable(url, part, 300001, [](std::int64_t) {}); }),
              listedLarger);
    EXPECT_EQ(fs::file_size(part), 300000u);
  }
}

// Paths come from the network: only plain names of listed archives are served.
TEST_F(ReleaseServerTest, RefusesEveryPathOutsideItsList) {
  Put("game.zip", "the one archive");
  test::WriteFile(fFolder / "secret.txt", "not for download");
  fs::create_directories(fFolder / "sub");
  test::WriteFile(fFolder / "sub" / "inner.zip", "inside a subfolder");
  fs::create_symlink(fFolder / "sub" / "inner.zip", fFolder / "link.zip");

  struct TCase {
    const char* Path;
    int Status;
  };
  const TCase cases[] = {
      {"/files/game.zip", 200},
      {"/files/secret.txt", 400},         // not an archive
      {"/files/missing.zip", 404},        // not there
      {"/files/link.zip", 404},           // a symbolic link
      {"/files/sub%2Finner.zip", 400},    // an encoded separator
      {"/files/sub%5Cinner.zip", 400},    // a backslash
      {"/files/..%2Fgame.zip", 400},      // an encoded parent
      {"/files/%2E%2E", 400},             //   and the parent alone
      {"/files/game.zip%00.txt", 400},    // NUL
      {"/files/game.zip%00", 400},        //   also at the end, where the name would still match
      {"/files/game%0A.zip", 400},        // a control character
      {"/files/", 400},                   // no name
      {"/files/sub/inner.zip", 400},      // a plain separator
      {"/files/../files/game.zip", 400},  // a plain parent that no client normalised
      {"/sub/inner.zip", 404},
      {"/index.php/apps/derezodarira/api/1.0/other", 404},
  };
  httplib::Client http("127.0.0.1", fServer.Port());
  http.set_url_encode(false);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const auto reply = http.Get(c.Path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.Status);
    if (c.Status != 200) {
      EXPECT_EQ(reply->body.find("the one archive"), std::string::npos);
    }
  }

  // The launcher's download fails on a refusal instead of taking the error page for an archive.
  try {
    Download(fServer.Origin() + "/files/..%2Fsecret.txt");
    ADD_FAILURE() << "a refused download must raise";
  } catch (const TGXError& error) {
    EXPECT_STREQ(error.what(), "Bad reply code 400 - Bad Request");
  }
}

// An archive's signature is fetched by the archive's URL and ".sig": served beside it, listed never, in the
// server's list and in a published one alike.
TEST_F(ReleaseServerTest, ServesSignaturesBesideTheirArchivesWithoutListingThem) {
  Put("Veldmark Alpha r100-r101.zip", "patch");
  Put("Veldmark Alpha r100-r101.zip.sig", "the patch's signature");
  Put("Veldmark Alpha r101.7z", "full build");
  Put("Veldmark Alpha r101.7z.sig", std::string(2000, 's'));
  test::WriteFile(fFolder / "notes.txt.sig", "a signature of no archive");
  test::WriteFile(fFolder / "release.sig", "a signature of no archive");

  TGXBundles bundles;
  bundles.LoadFromJsonString(FetchList());
  ASSERT_EQ(bundles.Count(), 2);
  EXPECT_EQ(bundles.GetItem(0).Name, "Veldmark Alpha r100-r101.zip");
  EXPECT_EQ(bundles.GetItem(1).Name, "Veldmark Alpha r101.7z");
  const TGXBytes signature =
      fClient.SmallFileGet(bundles.GetItem(0).Url2 + kSignatureSuffix, kMaxSignatureFileSize);
  EXPECT_EQ(std::string(signature.begin(), signature.end()), "the patch's signature");
  // A reply longer than any signature is cut off rather than read whole.
  EXPECT_EQ(test::ErrorOf([&] {
              fClient.SmallFileGet(bundles.GetItem(1).Url2 + kSignatureSuffix, kMaxSignatureFileSize);
            }),
            "The download is larger than 1024 bytes");

  httplib::Client http("127.0.0.1", fServer.Port());
  for (const char* path : {"/files/notes.txt.sig", "/files/release.sig",
                           "/files/Veldmark%20Alpha%20r101.7z.sig.sig", "/files/..%2Fx.zip.sig"}) {
    SCOPED_TRACE(path);
    const auto reply = http.Get(path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
  }

  PublishReleaseFileList(fFolder.Path(), "https://cdn.example");
  const std::string published = test::ReadFile(PublishedFileListPath(fFolder.Path()));
  EXPECT_EQ(published.find(".sig"), std::string::npos) << published;
  EXPECT_NE(published.find("r100-r101.zip"), std::string::npos) << published;
}

// A build's manifest and its signature are fetched by name beside the build: served, listed never.
TEST_F(ReleaseServerTest, ServesManifestsAndTheirSignaturesWithoutListingThem) {
  Put("Veldmark Alpha r101.7z", "full build");
  const std::string manifest = "veldmark-manifest 1\r\nbuild r101\r\n" + std::string(64, 'a') + " 3 a b\r\n";
  Put("Veldmark Alpha r101.manifest", manifest);
  Put("Veldmark Alpha r101.manifest.sig", "the manifest's signature");
  Put("Veldmark Alpha wip r7.manifest", test::Pattern(200 * 1024, 4));
  test::WriteFile(fFolder / "sub" / "inner.manifest", "inside a subfolder");
  fs::create_symlink(fFolder / "sub" / "inner.manifest", fFolder / "link.manifest");

  TGXBundles bundles;
  bundles.LoadFromJsonString(FetchList());
  ASSERT_EQ(bundles.Count(), 1);
  EXPECT_EQ(bundles.GetItem(0).Name, "Veldmark Alpha r101.7z");
  // Through the launcher's own client, byte for byte, as it fetches them beside the build.
  const std::string base = fServer.Origin() + "/files/Veldmark%20Alpha%20";
  for (const char* name : {"Veldmark Alpha r101.manifest", "Veldmark Alpha r101.manifest.sig",
                           "Veldmark Alpha wip r7.manifest"}) {
    SCOPED_TRACE(name);
    const std::string url = base + PercentEncode(std::string_view(name).substr(15));
    const TGXBytes bytes = fClient.SmallFileGet(url, kMaxManifestFile);
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == fContents.at(name));
  }

  // The name before the suffix follows the rules of a listed name; the suffix is written in small letters,
  // as the programs write it.
  const struct {
    const char* Path;
    int Status;
  } cases[] = {
      {"/files/Veldmark%20Alpha%20r101.manifest", 200},
      {"/files/missing.manifest", 404},
      {"/files/link.manifest", 404},            // a symbolic link
      {"/files/.manifest", 400},                // no name
      {"/files/.manifest.sig", 400},            //   also for the signature
      {"/files/sub%2Finner.manifest", 400},     // a separator
      {"/files/..%2Fx.manifest", 400},          // a parent
      {"/files/a%0A.manifest", 400},            // a control character
      {"/files/a%FF.manifest", 400},            // not UTF-8
      {"/files/a.manifest.sig.sig", 400},       // a signature of a signature
      {"/files/a.manifest.manifest.txt", 400},  // another extension
      {"/files/Veldmark%20Alpha%20r101.MANIFEST", 400},
  };
  httplib::Client http("127.0.0.1", fServer.Port());
  http.set_url_encode(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const auto reply = http.Get(c.Path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.Status);
    if (c.Status == 200) {
      EXPECT_TRUE(reply->body == manifest);
    }
  }

  PublishReleaseFileList(fFolder.Path(), "https://cdn.example");
  const std::string published = test::ReadFile(PublishedFileListPath(fFolder.Path()));
  EXPECT_EQ(published.find("manifest"), std::string::npos) << published;
}

// A request the server answers without reading its body, and heads that would otherwise grow without bound:
// each is refused from its head alone, long before what the client announces has arrived.
TEST_F(ReleaseServerTest, RefusesBodiesAndOversizedHeadsUnread) {
  struct TCase {
    const char* What;
    std::string Request;
    const char* Status;
  };
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 200; ++i) manyHeaders += Format("X-%d: y\r\n", i);
  const TCase cases[] = {
      {"256 MB announced, 4 KiB sent",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n" + std::string(4096, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"a body on a GET of the list",
       "GET " + kListPath + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked, no length at all",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a small gzip body (a bomb once inflated)",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" +
           std::string(20, 'z'),
       "HTTP/1.1 413 Payload Too Large"},
      {"a length behind a space", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length : 100000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a length behind a bare line feed",
       "GET / HTTP/1.1\r\nHost: x\r\nX: y\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"a length behind a bare carriage return",
       "GET / HTTP/1.1\r\nHost: x\r\nX: y\rContent-Length: 100000\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a header line without an end", "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"too many header lines", manyHeaders + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TRawClient client(fServer.Port());
    ASSERT_TRUE(client.Send(c.Request));
    const std::optional<std::string> reply = client.ReceiveUntilClosed();
    ASSERT_TRUE(reply.has_value()) << "the connection stayed open";
    EXPECT_EQ(StatusLines(*reply), std::vector<std::string>{c.Status});
  }
  // Refusing them cost the server nothing it needs for others.
  httplib::Client http("127.0.0.1", fServer.Port());
  const auto reply = http.Get(kListPath);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The finer rules of a request head: what clients really send is answered, what is malformed or could hide
// a header is refused, and a name that JSON cannot carry unchanged is not listed.
TEST_F(ReleaseServerTest, FollowsTheRulesOfARequestHead) {
  Put("a.zip", "abcdef");
  struct TCase {
    const char* What;
    std::string Request;
    const char* Status;
  };
  const TCase cases[] = {
      {"lines ended by bare line feeds", "GET /files/a.zip HTTP/1.1\nHost: x\nConnection: close\n\n",
       "HTTP/1.1 200 OK"},
      {"line ends of both kinds", "GET /files/a.zip HTTP/1.1\r\nHost: x\nConnection: close\r\n\n",
       "HTTP/1.1 200 OK"},
      {"HTTP/1.1 without Host", "GET /files/a.zip HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0 without Host", "GET /files/a.zip HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a target in absolute form",
       "GET http://releases.example:8080/files/a.zip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"an absolute target of the list",
       "GET HTTPS://releases.example" + kListPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"a folded header line",
       "GET /files/a.zip HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n  Content-Length: 5\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a folded line behind a tab", "GET /files/a.zip HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n\tmore\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TRawClient client(fServer.Port());
    ASSERT_TRUE(client.Send(c.Request));
    const std::optional<std::string> reply = client.ReceiveUntilClosed(5s);
    ASSERT_TRUE(reply.has_value()) << "no reply within 5 s";
    EXPECT_EQ(StatusLines(*reply), std::vector<std::string>{c.Status}) << *reply;
    if (std::string(c.Status).ends_with("200 OK") && c.Request.find("/files/") != std::string::npos) {
      EXPECT_TRUE(reply->ends_with("\r\n\r\nabcdef")) << *reply;
    }
  }

  // Names that are not UTF-8 would reach the JSON list changed and their URLs unchanged.
  Put("Veldmark Alpha r2.zip", "ok");
  test::WriteFile(fFolder / "Veldmark \xe9t\xe9 r3.zip", "latin-1");
  const std::string list = FetchList();
  EXPECT_NE(list.find("Veldmark Alpha r2.zip"), std::string::npos) << list;
  EXPECT_EQ(list.find("r3.zip"), std::string::npos) << list;
}

// Several requests sent at once on one connection are each answered, in order.
TEST_F(ReleaseServerTest, AnswersPipelinedRequestsInOrder) {
  Put("a.zip", "abcdef");
  TRawClient client(fServer.Port());
  ASSERT_TRUE(
      client.Send("GET /files/a.zip HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /files/missing.zip HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /files/a.zip HTTP/1.1\r\nHost: x\r\nRange: bytes=2-3\r\nConnection: close\r\n\r\n"));
  const std::optional<std::string> replies = client.ReceiveUntilClosed();
  ASSERT_TRUE(replies.has_value());
  EXPECT_EQ(StatusLines(*replies), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                                             "HTTP/1.1 206 Partial Content"}));
  EXPECT_TRUE(replies->ends_with("\r\n\r\ncd")) << *replies;
}

// Whether the next request comes at once, while the worker still waits for it, or later, from the head
// reader, a kept-alive connection stays open and every request is answered.
TEST_F(ReleaseServerTest, KeepsAConnectionWhateverThePauseBetweenRequests) {
  Put("a.zip", "abcdef");
  TRawClient client(fServer.Port());
  for (auto pause = 0us; pause <= 12ms; pause += 250us) {
    SCOPED_TRACE(pause.count());
    ASSERT_TRUE(client.Send("GET /files/a.zip HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::optional<std::string> reply = client.ReceiveUntilEnd("\r\n\r\nabcdef");
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n"));
    std::this_thread::sleep_for(pause);
  }
}

TEST_F(ReleaseServerTest, AnswersRangesMergedAndNeverLongerThanTheFile) {
  const std::string content = test::Pattern(1000, 7);
  Put("r.zip", content);
  std::string manyOverlapping = "bytes=";
  for (int i = 0; i < 680; ++i) manyOverlapping += Format("%s%d-%d", i == 0 ? "" : ",", i % 10, 900 + i % 10);
  struct TCase {
    std::string Range;
    int Status;
    std::string ContentRange;  // empty: none
    std::size_t Start;
    std::size_t Length;
  };
  const TCase cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},         // the end is cut at the file's end
      {"bytes=10-19,15-30,0-5,6-9", 206, "bytes 0-30/1000", 0, 31},    // overlapping and adjacent: one range
      {"bytes=999-999,1000-2000", 206, "bytes 999-999/1000", 999, 1},  // the part past the end is dropped
      {manyOverlapping, 206, "bytes 0-909/1000", 0, 910},
      {"bytes=0-9,500-509", 200, "", 0, 1000},  // disjoint ranges: the whole file, once
      {"bytes=0-999,0-999", 200, "", 0, 1000},
      {"bytes=-5000", 200, "", 0, 1000},
      {"bytes=abc", 200, "", 0, 1000},  // malformed: ignored
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000,2000-", 416, "bytes */1000", 0, 0},
  };
  httplib::Client http("127.0.0.1", fServer.Port());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Range.substr(0, 40));
    const auto reply = http.Get("/files/r.zip", {{"Range", c.Range}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.Status);
    EXPECT_EQ(reply->get_header_value("Content-Range"), c.ContentRange);
    EXPECT_EQ(reply->get_header_value("Accept-Ranges"), "bytes");
    if (c.Status != 416) {
      EXPECT_TRUE(reply->body == content.substr(c.Start, c.Length));
    }
  }
}

// Clients that send their request a byte at a time hold neither the others nor the server's stop, however
// many more of them there are than workers.
TEST(ReleaseServer, SlowClientsAreCutOffWithoutHoldingOthers) {
  test::TScratchFolder folder;
  constexpr int kSlowClients = 100;
  for (const auto timeout : {1500ms, 60000ms}) {
    SCOPED_TRACE(timeout.count());
    auto server =
        std::make_unique<TGXReleaseServer>(folder.Path(), "127.0.0.1", 0, "", TGXProcString{},
                                           TGXReleaseServerOptions{.HeadTimeout = timeout, .Workers = 2});
    server->Start();
    std::vector<std::unique_ptr<TRawClient>> slow;
    for (int i = 0; i < kSlowClients; ++i) {
      slow.push_back(std::make_unique<TRawClient>(server->Port()));
      ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\n"));
    }
    std::atomic<int> cutOff = 0;
    std::atomic<bool> done = false;
    std::jthread dribbler([&] {
      std::vector<bool> open(slow.size(), true);
      while (!done) {
        std::this_thread::sleep_for(100ms);
        for (std::size_t i = 0; i < slow.size(); ++i) {
          if (open[i] && (!slow[i]->Send("X") || slow[i]->ReceiveUntilClosed(1ms).has_value())) {
            open[i] = false;
            ++cutOff;
          }
        }
      }
    });
    std::this_thread::sleep_for(300ms);
    // Far less than the slow clients' head time: a client queued behind them would time out here.
    httplib::Client http("127.0.0.1", server->Port());
    http.set_read_timeout(5, 0);
    for (int i = 0; i < 3; ++i) {
      const auto reply = http.Get(kListPath);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
    }
    // Far within their head time, the stop ends their connections instead of waiting for them.
    if (timeout > 10s) server.reset();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cutOff < kSlowClients && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(cutOff, kSlowClients);
    done = true;
  }
}

// Readers that take nothing of a large download, more of them than there are workers, hold a socket each and
// no worker: the list is answered at once beside them, over plain HTTP and over HTTPS, and each of them still
// gets its whole file, and the next answer on the same connection, once it reads.
TEST(ReleaseServer, ReadersThatDoNotReadHoldNoWorker) {
  const TTlsRelease release;
  ASSERT_TRUE(release.Ready);
  const fs::path& cert = release.Cert;
  const fs::path& key = release.Key;
  const fs::path& root = release.Root;
  const std::string content = test::Pattern(8 * 1024 * 1024, 5);
  test::WriteFile(root / "big.7z", content);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TGXReleaseServerOptions options{.Workers = 2};
    if (tls) options.Cert = cert, options.Key = key;
    TGXReleaseServer server(root, "127.0.0.1", 0, "", {}, options);
    server.Start();
    if (!tls) {
      std::vector<std::unique_ptr<TRawClient>> stalled;
      for (int i = 0; i < 6; ++i) {
        stalled.push_back(std::make_unique<TRawClient>(server.Port(), 4096));
        ASSERT_TRUE(
            stalled.back()->Send("GET /files/big.7z HTTP/1.1\r\nHost: a\r\n\r\n"
                                 "GET /files/big.7z HTTP/1.1\r\nHost: a\r\nRange: bytes=0-3\r\n\r\n"));
      }
      std::this_thread::sleep_for(300ms);
      httplib::Client http("127.0.0.1", server.Port());
      http.set_read_timeout(1, 0);
      for (int i = 0; i < 3; ++i) {
        const auto reply = http.Get(kListPath);
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        EXPECT_EQ(reply->status, 200);
      }
      for (const std::unique_ptr<TRawClient>& client : stalled) {
        const std::optional<std::string> replies = client->ReceiveUntilEnd(content.substr(0, 4));
        ASSERT_TRUE(replies.has_value());
        EXPECT_EQ(StatusLines(*replies),
                  (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 206 Partial Content"}));
        EXPECT_NE(replies->find("\r\n\r\n" + content + "HTTP/1.1 206"), std::string::npos);
      }
      continue;
    }
    // httplib's TLS client with a small receive buffer, stopped after the response's first bytes.
    std::vector<std::unique_ptr<httplib::SSLClient>> stalled;
    std::vector<std::jthread> readers;
    std::atomic<int> finished = 0;
    std::atomic<bool> resume = false;
    for (int i = 0; i < 6; ++i) {
      stalled.push_back(std::make_unique<httplib::SSLClient>("127.0.0.1", server.Port()));
      stalled.back()->enable_server_certificate_verification(false);
      stalled.back()->set_socket_options([](socket_t aSocket) {
        int size = 4096;
        ::setsockopt(aSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      });
      readers.emplace_back([&, client = stalled.back().get()] {
        std::string body;
        const auto reply = client->Get("/files/big.7z", [&](const char* aData, std::size_t aLength) {
          while (!resume) std::this_thread::sleep_for(10ms);
          body.append(aData, aLength);
          return true;
        });
        if (reply && reply->status == 200 && body == content) ++finished;
      });
    }
    std::this_thread::sleep_for(500ms);
    httplib::SSLClient https("127.0.0.1", server.Port());
    https.enable_server_certificate_verification(false);
    https.set_read_timeout(1, 0);
    for (int i = 0; i < 3; ++i) {
      const auto reply = https.Get(kListPath);
      ASSERT_TRUE(reply) << httplib::to_string(reply.error());
      EXPECT_EQ(reply->status, 200);
    }
    resume = true;
    readers.clear();
    EXPECT_EQ(finished, 6);
  }
}

// A folder that disappears while the server runs is reported without telling the client where it was.
TEST(ReleaseServer, AMissingFolderIsReportedWithoutItsPath) {
  test::TScratchFolder scratch;
  const fs::path root = scratch / "releases-secret-place";
  fs::create_directories(root);
  test::WriteFile(root / "a.zip", "x");
  TGXReleaseServer server(root, "127.0.0.1", 0);
  server.Start();
  fs::remove_all(root);
  httplib::Client http("127.0.0.1", server.Port());
  for (const std::string& path : {kListPath, std::string("/files/a.zip")}) {
    SCOPED_TRACE(path);
    const auto reply = http.Get(path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "The release folder is not available\n");
    for (const auto& [name, value] : reply->headers) {
      EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    }
  }
  fs::create_directories(root);
  const auto reply = http.Get(kListPath);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "[]");

  try {
    TGXReleaseServer missing(scratch / "nowhere", "127.0.0.1", 0);
    ADD_FAILURE() << "a missing folder must raise";
  } catch (const TGXError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The release folder \"" + (scratch / "nowhere").string() + "\" does not exist");
  }
}

TEST(ReleaseServer, LogLinesShowControlsEscaped) {
  struct TCase {
    std::string Text;
    std::string Shown;
  };
  const TCase cases[] = {
      {"/files/r100.zip", "/files/r100.zip"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // other UTF-8 stays readable
      {"a\nGET /forged -> 200", "a\\x0aGET /forged -> 200"},
      {"\x1b[2J\x7f\\", "\\x1b[2J\\x7f\\x5c"},
      {"\xc2\x9b"
       "31m\xc2\x85",
       "\\u009b31m\\u0085"},       // C1 controls in UTF-8
      {"\x9b\xff", "\\x9b\\xff"},  // bytes that are not UTF-8
      {"\xc0\x8a", "\\xc0\\x8a"},  // an overlong line feed
      {"gnp.\xe2\x80\xae"
       "exe",
       "gnp.\\u202eexe"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xe2\x80\xa8", "\\u2066x\\u2069\\u200f\\u2028"},
      {"\xe2\x80", "\\xe2\\x80"},  // cut short
  };
  for (const TCase& c : cases) EXPECT_EQ(PrintableForLog(c.Text), c.Shown);

  // End to end: the path as the client encoded it, decoded by the server, escaped in the one line.
  test::TScratchFolder folder;
  std::mutex mutex;
  std::vector<std::string> lines;
  TGXReleaseServer server(folder.Path(), "127.0.0.1", 0, "", [&](const std::string& aLine) {
    const std::lock_guard lock(mutex);
    lines.push_back(aLine);
  });
  server.Start();
  httplib::Client http("127.0.0.1", server.Port());
  http.set_url_encode(false);
  ASSERT_TRUE(http.Get("/files/x%C2%9B%E2%80%AE%0A.zip"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      const std::lock_guard lock(mutex);
      if (!lines.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  const std::lock_guard lock(mutex);
  EXPECT_EQ(lines, std::vector<std::string>{"GET /files/x\\u009b\\u202e\\x0a.zip -> 400 (14 bytes)"});
}

TEST(ReleaseServer, PublishesTheListAsAStaticFile) {
  test::TScratchFolder folder;
  test::WriteFile(folder / "Veldmark Alpha r100.7z", "full");
  test::WriteFile(folder / "100%.zip", "p");
  const fs::path list = PublishedFileListPath(folder.Path());
  EXPECT_EQ(list, folder / "index.php" / "apps" / "derezodarira" / "api" / "1.0" / "vd_files");
  fs::create_directories(list.parent_path());
  test::WriteFile(list, "an older list");

  PublishReleaseFileList(folder.Path(), "https://cdn.example/veldmark/");
  EXPECT_EQ(
      test::ReadFile(list),
      R"([{"name":"100%.zip","size":1,"url":"https://cdn.example/veldmark/100%25.zip"},)"
      R"({"name":"Veldmark Alpha r100.7z","size":4,"url":"https://cdn.example/veldmark/Veldmark%20Alpha%20r100.7z"}])");
  // Replaced in place, with nothing left beside it.
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(list.parent_path())) beside.push_back(entry.path());
  EXPECT_EQ(beside, std::vector<fs::path>{list});

  // The published folder is not an archive and never enters the list, however often it is written.
  PublishReleaseFileList(folder.Path(), "https://cdn.example/veldmark");
  EXPECT_NE(test::ReadFile(list).find("/veldmark/100%25.zip"), std::string::npos);
  EXPECT_EQ(test::ReadFile(list).find("index.php"), std::string::npos);

  EXPECT_THROW(PublishReleaseFileList(folder / "missing", "https://cdn.example"), TGXError);
}

TEST(ReleaseServer, ServesHttpsWithACertificate) {
  const TTlsRelease release;
  ASSERT_TRUE(release.Ready);
  const fs::path& cert = release.Cert;
  const fs::path& key = release.Key;
  const fs::path& root = release.Root;
  const std::string content = test::Pattern(300 * 1024, 9);
  test::WriteFile(root / "a b.zip", content);

  TGXReleaseServer server(root, "127.0.0.1", 0, "", {}, {.Cert = cert, .Key = key});
  server.Start();
  EXPECT_EQ(server.Origin(), Format("https://127.0.0.1:%d", server.Port()));
  httplib::SSLClient https("127.0.0.1", server.Port());
  https.set_ca_cert_path(cert.c_str());
  https.enable_server_certificate_verification(true);
  const auto list = https.Get(kListPath);
  ASSERT_TRUE(list) << httplib::to_string(list.error());
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->body,
            R"([{"name":"a b.zip","size":307200,"url":")" + server.Origin() + R"(/files/a%20b.zip"}])");
  const auto whole = https.Get("/files/a%20b.zip");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == content);
  const auto part = https.Get("/files/a%20b.zip", {{"Range", "bytes=100000-100009"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == content.substr(100000, 10));

  // Clients that never finish their handshake wait in the head reader, not on the only worker.
  {
    TGXReleaseServer single(root, "127.0.0.1", 0, "", {}, {.Cert = cert, .Key = key, .Workers = 1});
    single.Start();
    std::vector<std::unique_ptr<TRawClient>> stalled;
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(std::make_unique<TRawClient>(single.Port()));
      ASSERT_TRUE(stalled.back()->Send(std::string_view("\x16\x03\x01", 3)));
    }
    httplib::SSLClient other("127.0.0.1", single.Port());
    other.set_ca_cert_path(cert.c_str());
    other.enable_server_certificate_verification(true);
    other.set_read_timeout(5, 0);
    const auto reply = other.Get(kListPath);
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);
  }

  // Plain HTTP on the HTTPS port gets nothing, and the server goes on.
  httplib::Client plain("127.0.0.1", server.Port());
  plain.set_read_timeout(20, 0);
  EXPECT_FALSE(plain.Get(kListPath));
  EXPECT_TRUE(https.Get(kListPath));

  EXPECT_THROW(TGXReleaseServer(root, "127.0.0.1", 0, "", {}, {.Cert = key, .Key = cert}), TGXError);
  EXPECT_THROW(TGXReleaseServer(root, "127.0.0.1", 0, "", {}, {.Cert = cert}), TGXError);
}

TEST(ReleaseServer, NeedsAFolderAndAFreeAddress) {
  test::TScratchFolder folder;
  EXPECT_THROW(TGXReleaseServer(folder / "missing", "127.0.0.1", 0), TGXError);
  test::WriteFile(folder / "file", "x");
  EXPECT_THROW(TGXReleaseServer(folder / "file", "127.0.0.1", 0), TGXError);

  TGXReleaseServer first(folder.Path(), "127.0.0.1", 0);
  EXPECT_THROW(TGXReleaseServer(folder.Path(), "127.0.0.1", first.Port()), TGXError);
  EXPECT_EQ(first.Origin(), Format("http://127.0.0.1:%d", first.Port()));
  EXPECT_EQ(first.ApiUrl(), first.Origin() + "/index.php/apps/derezodarira/api/1.0/");
  // The origin given for a server behind a proxy is written into the URLs as given.
  TGXReleaseServer proxied(folder.Path(), "127.0.0.1", 0, "https://releases.example/");
  EXPECT_EQ(proxied.ApiUrl(), "https://releases.example/index.php/apps/derezodarira/api/1.0/");
  test::WriteFile(folder / "a.zip", "x");
  EXPECT_EQ(ReleaseFileListJson(folder.Path(), proxied.Origin()),
            R"([{"name":"a.zip","size":1,"url":"https://releases.example/files/a.zip"}])");
}

// The program's manifest command, run as a game maker runs it on the builds of a release.
class ManifestCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Program())) GTEST_SKIP() << "veldmark-release-server is not built next to the tests";
  }

  static fs::path Program() { return platform::ProgramFolder() / "veldmark-release-server"; }

  // Runs "manifest" with aArguments; the key variable is set to aKeyVariable, or removed.
  static test::TProcessResult Run(std::vector<std::string> aArguments,
                                  std::optional<std::string> aKeyVariable = std::nullopt) {
    aArguments.insert(aArguments.begin(), {Program().string(), "manifest"});
    return test::RunProcess(aArguments, {{}, {{kSigningKeyVariable, aKeyVariable}}}, 120s);
  }

  // Build r102 packed by 7-Zip inside its top folder, and wip r7 as a zip with its files at the top.
  void MakeBuilds() {
    test::MakeTree(Tree(), {{"Veldmark", test::Pattern(300 * 1024, 6)},
                            {"data/a b.dat", "alpha"},
                            {"data/empty", ""},
                            {"version", "r102\r\n"}});
    const test::TProcessResult packed =
        test::RunProcess({FindSevenZip(), "a", "-bso0", "-bsp0", Build102().string(), "Veldmark Alpha r102"},
                         {fFolder / "tree", {}}, 120s);
    ASSERT_EQ(packed.ExitCode, 0) << packed.Err;
    const TGXBytes zip = test::MakeZip({{"version", "wip r7\r\n"}, {"game", "seven"}});
    WriteFileBytes(BuildWip7(), zip);
  }

  fs::path Tree() const { return fFolder / "tree" / "Veldmark Alpha r102"; }
  fs::path Build102() const { return fFolder / "Veldmark Alpha r102.7z"; }
  fs::path BuildWip7() const { return fFolder / "Veldmark Alpha wip r7.zip"; }
  fs::path Manifest102() const { return fFolder / "Veldmark Alpha r102.manifest"; }
  fs::path ManifestWip7() const { return fFolder / "Veldmark Alpha wip r7.manifest"; }

  static TGXManifest Read(const fs::path& aFile) { return TGXManifest::Parse(ReadFileBytes(aFile)); }

  // The plain files of the folder, by name.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fFolder.Path())) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TScratchFolder fFolder;
};

TEST_F(ManifestCommandTest, WritesASignedManifestBesideEachBuild) {
  MakeBuilds();
  test::WriteFile(SignatureFileOf(ManifestWip7()), "the signature of an earlier manifest");
  const test::TProcessResult run =
      Run({"--key", test::TestKeyFile("release_a.pem").string(), Build102().string(), BuildWip7().string()});
  ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(test::OutputLines(run.Out),
            (std::vector<std::string>{"veldmark-release-server: wrote " + Manifest102().string(),
                                      "veldmark-release-server: signed " + Manifest102().string() + " -> " +
                                          Manifest102().string() + ".sig",
                                      "veldmark-release-server: wrote " + ManifestWip7().string(),
                                      "veldmark-release-server: signed " + ManifestWip7().string() + " -> " +
                                          ManifestWip7().string() + ".sig"}));

  // Each lists its build's files as an install places them, the top folder stripped.
  const TGXManifest release = Read(Manifest102());
  EXPECT_EQ(release.Version, (TGXGameVersion{0, 102, TGXGameBranch::gbStable}));
  EXPECT_EQ(release.Files, ManifestOfFolder(Tree(), release.Version).Files);
  const TGXManifest wip = Read(ManifestWip7());
  EXPECT_EQ(wip.Version, (TGXGameVersion{0, 7, TGXGameBranch::gbUnstable}));
  ASSERT_EQ(wip.Files.size(), 2u);
  EXPECT_EQ(wip.Files[0].Path, "game");
  EXPECT_EQ(wip.Files[0].Size, 5);
  EXPECT_EQ(wip.Files[1].Path, "version");

  const TGXPublicKey key = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_a.pem")).PublicKey();
  for (const fs::path& manifest : {Manifest102(), ManifestWip7()}) {
    SCOPED_TRACE(manifest);
    EXPECT_EQ(CheckArchiveSignature({key}, "manifest", ReadFileBytes(SignatureFileOf(manifest)),
                                    ReadFileBytes(manifest)),
              key);
  }
}

TEST_F(ManifestCommandTest, TakesTheKeyFromTheVariableAndWritesUnsignedWithoutOne) {
  MakeBuilds();
  const test::TProcessResult keyed = Run({Build102().string()}, test::TestKeyFile("release_b.pem").string());
  ASSERT_EQ(keyed.ExitCode, 0) << keyed.Err;
  const TGXPublicKey key = TGXSigningKey::LoadFromFile(test::TestKeyFile("release_b.pem")).PublicKey();
  EXPECT_EQ(CheckArchiveSignature({key}, "manifest", ReadFileBytes(SignatureFileOf(Manifest102())),
                                  ReadFileBytes(Manifest102())),
            key);

  // Without a key the manifest is written all the same, and the old signature, which no longer holds for
  // it, is gone.
  const test::TProcessResult unsigned_ = Run({Build102().string()});
  ASSERT_EQ(unsigned_.ExitCode, 0) << unsigned_.Err;
  EXPECT_EQ(unsigned_.Err,
            "veldmark-release-server: no signing key (--key FILE or VELDMARK_SIGNING_KEY): the manifests are "
            "written unsigned\n");
  EXPECT_EQ(test::OutputLines(unsigned_.Out),
            std::vector<std::string>{"veldmark-release-server: wrote " + Manifest102().string()});
  EXPECT_EQ(Names(), (std::vector<std::string>{"Veldmark Alpha r102.7z", "Veldmark Alpha r102.manifest",
                                               "Veldmark Alpha wip r7.zip"}));
}

// What is not a full build's archive is refused with its reason, and leaves nothing behind.
TEST_F(ManifestCommandTest, RefusesWhatIsNoFullBuild) {
  MakeBuilds();
  test::WriteFile(fFolder / "Veldmark Alpha r100-r102.zip", "a patch");
  test::WriteFile(fFolder / "game.7z", "no version in the name");
  test::WriteFile(fFolder / "Veldmark Alpha r6.7z", "not an archive");
  const std::string prefix = "veldmark-release-server: ";
  struct TCase {
    const char* Name;
    std::vector<std::string> Arguments;
    int ExitCode;
    std::string Err;  // a line of standard error, or its start
  };
  const TCase cases[] = {
      {"a patch",
       {(fFolder / "Veldmark Alpha r100-r102.zip").string()},
       1,
       prefix + "\"" + (fFolder / "Veldmark Alpha r100-r102.zip").string() +
           "\" is the name of a patch (r100-r102), not of a full build\n"},
      {"no version",
       {(fFolder / "game.7z").string()},
       1,
       prefix + "\"" + (fFolder / "game.7z").string() +
           "\" names no build: a build archive is named like \"Veldmark Alpha r102.7z\"\n"},
      {"missing",
       {(fFolder / "Veldmark Alpha r5.7z").string()},
       1,
       prefix + "The build \"Veldmark Alpha r5.7z\" cannot be read: the file does not exist"},
      {"not an archive",
       {(fFolder / "Veldmark Alpha r6.7z").string()},
       1,
       prefix + "The build \"Veldmark Alpha r6.7z\" cannot be read: it is not a 7z or zip archive"},
      {"a key that cannot be read",
       {"--key", (fFolder / "missing.pem").string(), Build102().string()},
       1,
       prefix + "The signing key \"" + (fFolder / "missing.pem").string() + "\" could not be read"},
      {"no archive", {}, 2, "usage: "},
      {"a key without archives", {"--key", test::TestKeyFile("release_a.pem").string()}, 2, "usage: "},
      {"an option without its file", {"--key"}, 2, "usage: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const test::TProcessResult run = Run(c.Arguments);
    EXPECT_EQ(run.ExitCode, c.ExitCode);
    EXPECT_TRUE(run.Err.starts_with(c.Err) || run.Err.find("\n" + c.Err) != std::string::npos) << run.Err;
    EXPECT_EQ(Names(),
              (std::vector<std::string>{"Veldmark Alpha r100-r102.zip", "Veldmark Alpha r102.7z",
                                        "Veldmark Alpha r6.7z", "Veldmark Alpha wip r7.zip", "game.7z"}));
  }
  // A build that fails stops the run; what was written before it stays, whole.
  const test::TProcessResult run = Run({Build102().string(), (fFolder / "Veldmark Alpha r6.7z").string()});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(test::OutputLines(run.Out),
            std::vector<std::string>{"veldmark-release-server: wrote " + Manifest102().string()});
  EXPECT_EQ(Read(Manifest102()).Files,
            ManifestOfFolder(Tree(), TGXGameVersion{0, 102, TGXGameBranch::gbStable}).Files);
  // A name that is no build's is found before any build is read.
  fs::remove(Manifest102());
  EXPECT_EQ(Run({Build102().string(), (fFolder / "game.7z").string()}).ExitCode, 1);
  EXPECT_FALSE(fs::exists(Manifest102()));
  EXPECT_FALSE(fs::exists(fFolder / "Veldmark Alpha r6.manifest"));
}

}  // namespace
}  // namespace gx
