// The release server in the test process on an ephemeral port, read by the real server client and bundle
// list, exactly as the launcher reads it.
#include "GX_ReleaseServer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>

#include "GX_Bundles.h"
#include "GX_Error.h"
#include "GX_ServerAPI.h"
#include "TestSupport.h"

namespace gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    EXPECT_EQ(bundle.Size, static_cast<std::int32_t>(fContents[bundle.Name].size())) << bundle.Name;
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
  Put("empty.zip", "");

  TGXBundles bundles;
  bundles.LoadFromJsonString(FetchList());
  ASSERT_EQ(bundles.Count(), 4);
  for (int i = 0; i < bundles.Count(); ++i) {
    const TGXBundle& bundle = bundles.GetItem(i);
    SCOPED_TRACE(bundle.Name);
    EXPECT_EQ(bundle.Url2.find(' '), std::string::npos);
    EXPECT_TRUE(Download(bundle.Url2) == fContents.at(bundle.Name));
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

}  // namespace
}  // namespace gx
