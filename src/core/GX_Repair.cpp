/*
 * Checks an installed game against the manifest of its build and, when asked, restores the damaged
 * files from the full build. A run goes through its stages on the repairer's own thread: it
 * finishes a commit that was cut short, gets a manifest from the server or the kept copy and
 * compares the files. It then either reports what a repair would download or stages replacements
 * and commits them together. After the comparison nothing of the game changes until every damaged
 * file has a staged copy of the manifest's size and hash. The free functions find, check and keep
 * manifests, and the keeping also serves a finished update.
 */
#include "GX_Repair.h"

#include <algorithm>
#include <map>

#include "GX_BuildArchive.h"
#include "GX_Error.h"
#include "GX_FullBuild.h"
#include "GX_InstallPlan.h"
#include "GX_PatchArchive.h"
#include "GX_Patcher.h"
#include "GX_RemoteFile.h"
#include "GX_Staging.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {

namespace {

// The manifest and its signature both pass through this one name, in turn: the rename in
// ReplaceKeptFile frees it before the second file is written.
constexpr const char* kKeptManifestPartial = "manifest.vmpartial";
constexpr std::size_t kCopyBlock = 1 << 20;
// A zip entry's local header holds its name and an extra field beside the fixed 30 bytes, and a data
// descriptor may follow the data: read with the entry, so that each costs one request.
constexpr std::int64_t kEntryOverhead = 30 + 1024 + 24;
// Where the stages of a run start in its progress.
constexpr double kVerifyEnd = 0.5;
constexpr double kFetchEnd = 0.95;

// The key that matches damaged files, archive entries and staged copies with each other:
// "Data\Maps\A.bin" and "data/maps/a.bin" both give "data/maps/a.bin". Any map looked up with such
// a key must be filled with such keys too. Only ASCII letters are folded.
std::string CaseKey(std::string_view aScriptPath) {
  return ToLowerAscii(ToForwardSlashes(aScriptPath));
}

// "1 file", "3 files".
std::string FilesText(std::size_t aCount) {
  return Format("%zu %s", aCount, aCount == 1 ? "file" : "files");
}

std::string KeptSignatureName() {
  return std::string(kKeptManifestName) + kSignatureSuffix;
}

// Without keys nothing is checked and a missing signature is accepted; with keys a missing
// signature is an error just as a wrong one is. Callers run this on the raw bytes before they
// parse them.
void CheckManifestSignature(const TGXPublicKeys& aTrusted, const std::string& aName,
                            const std::optional<TGXBytes>& aSignature, const TGXBytes& aBytes) {
  if (aTrusted.empty()) return;
  if (!aSignature) RaiseError(Format("The signature of \"%s\" is missing", aName.c_str()));
  CheckArchiveSignature(aTrusted, aName, *aSignature, aBytes);
}

// Parses the bytes and holds them to the build that was asked for. A parse error is raised again
// with the file's name before its reason, so that the log tells which manifest it was.
TGXManifest ParseManifestOf(const std::string& aName, const TGXBytes& aBytes, const TGXGameVersion& aBuild) {
  TGXManifest manifest;
  try {
    manifest = TGXManifest::Parse(aBytes);
  } catch (const std::exception& error) {
    RaiseError(Format("\"%s\" cannot be used\r\n%s", aName.c_str(), error.what()));
  }
  // Checking the game against the manifest of another build would report intact files as damaged.
  // The target version and the branch must both match; the other parts of the version are not
  // compared.
  if (manifest.Version.VersionTo != aBuild.VersionTo || manifest.Version.Branch != aBuild.Branch) {
    RaiseError(Format("\"%s\" describes build %s, not %s", aName.c_str(),
                      manifest.Version.GetVersionString().c_str(), aBuild.GetVersionString().c_str()));
  }
  return manifest;
}

void ReplaceKeptFile(const platform::TGXFolder& aFolder, const std::string& aName, const TGXBytes& aBytes) {
  // A run cut short between the write and the rename can have left this file behind.
  aFolder.Remove(kKeptManifestPartial);
  {
    // The block ends the life of the file object before the rename below.
    platform::TGXNewFile file(aFolder, kKeptManifestPartial);
    file.Write(aBytes.data(), aBytes.size());
    file.Commit(platform::TGXFilePermissions::Data());
  }
  // The real name is given only to a file that is written and committed, so a run that ends
  // earlier leaves whatever stood under that name as it was.
  aFolder.Rename(kKeptManifestPartial, aName);
}

// A file fetched for the repair, written into the staging folder and held to what the manifest says of it:
// a source that disagrees is refused before anything of the game changes.
class TStagedCopy {
 public:
  // The writer takes its name from fName, since aName has been moved from by then; fName must
  // therefore stay declared before fWriter.
  TStagedCopy(const TGXStaging& aStaging, std::string aName, const TGXManifestFile& aFile)
      : fFile(aFile), fName(std::move(aName)), fWriter(aStaging.Folder(), fName) {}

  // The size is checked before the block is written, so an entry that is too long fails at the
  // first block past its size instead of filling the disk. With a manifest size of 1,500,000,
  // blocks of 1,048,576 and 451,424 bytes pass, and one byte more raises.
  void Write(const std::uint8_t* aData, std::size_t aCount) {
    fSize = CheckedAdd<std::int64_t>(fSize, CheckedCast<std::int64_t>(aCount));
    if (fSize > fFile.Size) Mismatch();
    fDigest.Update(aData, aCount);
    fWriter.Write(aData, aCount);
  }

  void Commit(platform::TGXFilePermissions aPermissions) {
    // Write has already refused a file that is too long, so the size test here catches one that
    // ended early. The hash is finished only when the size agrees, and the staged file is
    // committed only when both do.
    if (fSize != fFile.Size || fDigest.Final() != fFile.Hash) Mismatch();
    fWriter.Commit(aPermissions, false);
  }

  const std::string& Name() const { return fName; }

 private:
  [[noreturn]] void Mismatch() const {
    RaiseError(Format("\"%s\" of the full build is not the file its manifest describes", fFile.Path.c_str()));
  }

  // A reference, not a copy: the manifest entry must outlive the staged copy. RepairFiles passes
  // entries of fDamaged, which it does not change.
  const TGXManifestFile& fFile;
  std::string fName;
  platform::TGXNewFile fWriter;
  TGXSha256Digest fDigest;
  std::int64_t fSize = 0;
};

// A zip full build on the release server with its directory read: the way to each file's entry alone.
class TRemoteBuild {
 public:
  // Opening reads the archive's directory over the network, so constructing this can fail as any
  // download can. The entry names then give the folder inside the archive that holds the game.
  TRemoteBuild(TGXServerAPI& aServerAPI, const TGXBundle& aBuild, std::stop_token aStop)
      : fRemote(aServerAPI, aBuild.Url2, aBuild.Size, aStop), fArchive(fRemote, aBuild.Name) {
    std::vector<std::string> names = fArchive.EntryNames();
    for (std::string& name : names) {
      // Folder entries are passed on without their closing slash: "Game/" becomes "Game".
      if (name.ends_with('/')) name.pop_back();
    }
    fContent = BuildContentFolder(names);
  }

  // fContent is put straight before the path, so it has to be empty or end in a slash: "Game/" and
  // "data\a.bin" give "Game/data/a.bin".
  std::string EntryOf(const TGXManifestFile& aFile) const { return fContent + ToForwardSlashes(aFile.Path); }
  // What reading a file's entry fetches.
  std::int64_t EntryCost(const TGXManifestFile& aFile) const {
    // For "Game/data/a.bin" (15 characters) with 5000 compressed bytes this gives 5000 + 15 + 1078
    // = 6093. The allowance for the extra field can be more than the entry has, which does no
    // harm: the remote file cuts an announced span at the archive's end.
    const std::string entry = EntryOf(aFile);
    return fArchive.EntryCompressedSize(entry) + static_cast<std::int64_t>(entry.size()) + kEntryOverhead;
  }
  TGXRemoteFile& Remote() { return fRemote; }
  const TGXPatchArchive& Archive() const { return fArchive; }

 private:
  TGXRemoteFile fRemote;  // first: the archive reads through it
  TGXPatchArchive fArchive;
  std::string fContent;
};

// Decides how a repair gets its files: a zip on the server is read entry by entry, while any other
// build, a zip that is not on the server included, goes through FetchFullBuild as a whole.
bool IsRemoteZip(const TGXBundle& aBuild) {
  return aBuild.Location == TGXBundleLocation::blServer && EndsWithIgnoringAsciiCase(aBuild.Name, ".zip");
}

}  // namespace

// Keeps the archive's URL up to and with its last slash and puts the encoded manifest name after
// it: "builds/b12.zip" gives "builds/" and that name. A URL without a slash gives an empty string,
// which callers take as no known place.
std::string ManifestUrlBeside(const std::string& aArchiveUrl, const TGXGameVersion& aBuild) {
  const std::size_t slash = aArchiveUrl.rfind('/');
  if (slash == std::string::npos) return {};
  return aArchiveUrl.substr(0, slash + 1) + PercentEncode(ManifestNameOf(aBuild));
}

TGXRepairSource RepairSourceOf(const TGXBundles* aFileList, const TGXGameVersion& aBuild) {
  TGXRepairSource source;
  // Without a list both parts of the source stay empty: LoadManifest then goes straight to the
  // kept manifest, and a repair ends with the error that there is no full build.
  if (aFileList == nullptr) return source;
  // An archive that leads to the build is in the folder its manifest was published in; any other of the
  // server's is the next best guess.
  const TGXBundle* beside = nullptr;
  for (int i = 0; i < aFileList->Count(); ++i) {
    const TGXBundle& bundle = aFileList->GetItem(i);
    if (bundle.Location != TGXBundleLocation::blServer) continue;
    const bool leads = bundle.Version.VersionTo == aBuild.VersionTo && bundle.Version.Branch == aBuild.Branch;
    // The first server archive is held as the fallback; one that leads to the build replaces it
    // and ends the search.
    if (beside == nullptr || leads) beside = &bundle;
    if (leads) break;
  }
  if (beside != nullptr) source.ManifestUrl = ManifestUrlBeside(beside->Url2, aBuild);
  // Looked up apart from the manifest's place, so either can be found without the other.
  if (const TGXBundle* full = aFileList->FindFullBuild(aBuild.Branch, aBuild.VersionTo))
    source.FullBuild = *full;
  return source;
}

// The kind of error matters to LoadManifest. A manifest that cannot be fetched raises
// TGXManifestUnavailable, which permits the kept one; a missing or wrong signature, or bytes that
// do not describe aBuild, raise an ordinary error, which does not.
TGXFetchedManifest FetchManifest(TGXServerAPI& aServerAPI, const std::string& aUrl,
                                 const TGXGameVersion& aBuild, const TGXPublicKeys& aTrusted,
                                 std::stop_token aStop) {
  const std::string name = ManifestNameOf(aBuild);
  TGXFetchedManifest fetched;
  try {
    fetched.Bytes = aServerAPI.SmallFileGet(aUrl, kMaxManifestFile, aStop);
  } catch (const std::exception& error) {
    throw TGXManifestUnavailable(Format("\"%s\" could not be fetched - %s", name.c_str(), error.what()));
  }
  // Without keys the signature is not asked for and stays empty, and KeepManifest then keeps none.
  if (!aTrusted.empty()) {
    try {
      fetched.Signature = aServerAPI.SmallFileGet(aUrl + kSignatureSuffix, kMaxSignatureFileSize, aStop);
    } catch (const std::exception& error) {
      RaiseError(
          Format("The signature of \"%s\" is missing or cannot be read - %s", name.c_str(), error.what()));
    }
  }
  CheckManifestSignature(aTrusted, name, fetched.Signature, fetched.Bytes);
  fetched.Manifest = ParseManifestOf(name, fetched.Bytes, aBuild);
  return fetched;
}

// Returns nothing only when there is no launcher folder or no kept manifest in it. A kept manifest
// that fails its signature check, cannot be parsed or describes another build raises instead, so
// the caller can tell absent from refused.
std::optional<TGXManifest> ReadKeptManifest(const std::filesystem::path& aRootPath,
                                            const TGXGameVersion& aBuild, const TGXPublicKeys& aTrusted) {
  const std::optional<platform::TGXFolder> folder = LauncherFolder(aRootPath, false);
  if (!folder || folder->Kind(kKeptManifestName) == platform::TGXEntryKind::ekMissing) return std::nullopt;
  const std::string name = ManifestNameOf(aBuild);
  const TGXBytes bytes = folder->ReadFile(kKeptManifestName, kMaxManifestFile);
  std::optional<TGXBytes> signature;
  // A missing signature is no error yet: CheckManifestSignature decides by the keys. A manifest
  // kept while no keys were set is thus refused once there are some.
  if (folder->Kind(KeptSignatureName()) != platform::TGXEntryKind::ekMissing) {
    signature = folder->ReadFile(KeptSignatureName(), kMaxSignatureFileSize);
  }
  CheckManifestSignature(aTrusted, name, signature, bytes);
  return ParseManifestOf(name, bytes, aBuild);
}

void KeepManifest(const std::filesystem::path& aRootPath, const TGXFetchedManifest& aManifest) {
  // The folder is used below without a test, so this call, unlike the one in ReadKeptManifest, has
  // to return one or throw.
  const std::optional<platform::TGXFolder> folder = LauncherFolder(aRootPath, true);
  // The old signature goes first: a kill between the two steps leaves a manifest without one, which a
  // launcher with keys refuses, never one with the signature of another.
  folder->Remove(KeptSignatureName());
  ReplaceKeptFile(*folder, kKeptManifestName, aManifest.Bytes);
  if (aManifest.Signature) ReplaceKeptFile(*folder, KeptSignatureName(), *aManifest.Signature);
  folder->Sync();
}

// Runs inside the error handling of KeepManifestAfterUpdate, so it lets no exception out. The
// manifest goes first: a signature left alone is harmless, since ReadKeptManifest looks for the
// manifest before anything else.
void RemoveKeptManifest(const std::filesystem::path& aRootPath) noexcept {
  try {
    if (const std::optional<platform::TGXFolder> folder = LauncherFolder(aRootPath, false)) {
      folder->Remove(kKeptManifestName);
      folder->Remove(KeptSignatureName());
    }
  } catch (const std::exception&) {
    // A launcher folder that is a link holds nothing of ours.
  }
}

// Returns a line for the log in both cases: an update that is already in place should not count as
// failed because its manifest could not be had.
std::string KeepManifestAfterUpdate(const std::filesystem::path& aRootPath, TGXServerAPI& aServerAPI,
                                    const std::string& aArchiveUrl, const TGXGameVersion& aBuild,
                                    const TGXPublicKeys& aTrusted, std::stop_token aStop) {
  try {
    const std::string url = ManifestUrlBeside(aArchiveUrl, aBuild);
    // Raised inside the try, so an unknown folder ends in the same message and the same removal as
    // a failed fetch.
    if (url.empty()) RaiseError("the release server's folder is not known");
    KeepManifest(aRootPath, FetchManifest(aServerAPI, url, aBuild, aTrusted, aStop));
    return Format("Kept the manifest of build %s", aBuild.GetVersionString().c_str());
  } catch (const std::exception& error) {
    // What was kept before may describe the build that the update replaced. Left there, it would
    // make a later check without the server fail as a manifest of the wrong build, rather than say
    // that none is kept.
    RemoveKeptManifest(aRootPath);
    return Format("No manifest of build %s is kept: verifying the game will need the release server\r\n%s",
                  aBuild.GetVersionString().c_str(), error.what());
  }
}

std::string VerifySummaryText(const TGXGameVersion& aBuild, const TGXVerifyReport& aReport) {
  if (aReport.Damaged.empty()) {
    return Format("All %lld files of build %s are intact (%s)", static_cast<long long>(aReport.FilesChecked),
                  aBuild.GetVersionString().c_str(), BytesToText(aReport.BytesChecked).c_str());
  }
  std::int64_t bytes = 0;
  // Adds the full size of each damaged file, since files are replaced whole: one wrong byte in a
  // file of 10 MB counts as 10 MB.
  for (const TGXDamagedFile& file : aReport.Damaged) bytes = CheckedAdd(bytes, file.File.Size);
  return Format("%zu of %lld files of build %s need repair (%s)", aReport.Damaged.size(),
                static_cast<long long>(aReport.FilesChecked), aBuild.GetVersionString().c_str(),
                BytesToText(bytes).c_str());
}

TGXRepairer::TGXRepairer(TOptions aOptions, std::shared_ptr<TGXServerAPI> aServerAPI,
                         std::shared_ptr<TGXMainQueue> aQueue, TGXWorkerCallbacks aCallbacks)
    : fOptions(std::move(aOptions)),
      fServerAPI(std::move(aServerAPI)),
      fQueue(std::move(aQueue)),
      fReports(*fQueue, aCallbacks.BoundTo(fLifetime)) {
  // Started in the body, when the other members have been set up, because Execute uses the
  // options, the server and the reports at once.
  fThread = std::jthread([this](std::stop_token aStop) { Execute(aStop); });
}

// Destroying the jthread requests a stop and waits for Execute to return, so this can block until
// the step in progress looks at the request.
TGXRepairer::~TGXRepairer() = default;

void TGXRepairer::Progress(const std::string& aText, double aFraction) {
  fReports.Progress(aText, static_cast<float>(std::clamp(aFraction, 0.0, 1.0)));
}

// Tries the server first and the kept copy second. The kept copy is read when the source has no
// manifest URL or the server cannot give the manifest; the run fails when neither yields one.
TGXManifest TGXRepairer::LoadManifest(std::stop_token aStop) {
  const std::string name = ManifestNameOf(fOptions.Build);
  if (!fOptions.Source.ManifestUrl.empty()) {
    Progress(Format("Fetching \"%s\" ..", name.c_str()), 0);
    try {
      TGXFetchedManifest fetched = FetchManifest(*fServerAPI, fOptions.Source.ManifestUrl, fOptions.Build,
                                                 fOptions.ReleaseKeys, aStop);
      if (!fOptions.ReleaseKeys.empty()) Progress(Format("Signature of \"%s\" is valid", name.c_str()), 0);
      // Kept for later runs that cannot reach the server. An error while keeping it is not caught
      // below and ends the run.
      KeepManifest(fOptions.RootPath, fetched);
      return std::move(fetched.Manifest);
    } catch (const TGXManifestUnavailable& error) {
      // Only a manifest the server cannot give falls back to the kept one. One it does give that fails its
      // checks is refused outright: falling back then would let whoever changed it choose what the game is
      // compared with.
      Progress(error.what(), 0);
    }
  }
  std::optional<TGXManifest> kept = ReadKeptManifest(fOptions.RootPath, fOptions.Build, fOptions.ReleaseKeys);
  if (!kept) {
    RaiseError(
        Format("There is no manifest of build %s to check the game against: the release server has "
               "none and none is kept",
               fOptions.Build.GetVersionString().c_str()));
  }
  Progress(Format("Using the kept manifest of build %s", fOptions.Build.GetVersionString().c_str()), 0);
  return std::move(*kept);
}

// The whole run, on its own thread. Any standard exception from a step ends up here as the one
// failure report, so the steps simply raise, also when they are cancelled.
void TGXRepairer::Execute(std::stop_token aStop) {
  platform::SetCurrentThreadName(fOptions.Repair ? "Repair" : "Verify");
  try {
    // A repair or an update whose commit was cut short is finished first: it changes what is checked.
    FinishPendingCommit(fOptions.RootPath, [this](const std::string& aLine) { Progress(aLine, 0); });
    const TGXManifest manifest = LoadManifest(aStop);
    Progress(Format("Checking %s of build %s (%s) ..", FilesText(manifest.Files.size()).c_str(),
                    fOptions.Build.GetVersionString().c_str(), BytesToText(manifest.TotalSize()).c_str()),
             0);
    const TGXVerifyReport report = VerifyInstallation(
        fOptions.RootPath, manifest,
        [this](std::int64_t aDone, std::int64_t aTotal) {
          // Checking fills the first half of the progress: 300 of 400 MB give 0.5 * 0.75 = 0.375.
          // The divisor is at least 1 for a manifest whose files are all empty.
          Progress(Format("Checked %s of %s", BytesToText(aDone).c_str(), BytesToText(aTotal).c_str()),
                   kVerifyEnd * static_cast<double>(aDone) /
                       static_cast<double>(std::max<std::int64_t>(aTotal, 1)));
        },
        aStop, fOptions.Threads);
    for (const TGXDamagedFile& file : report.Damaged) Progress(DamageText(file), kVerifyEnd);
    Progress(VerifySummaryText(fOptions.Build, report), kVerifyEnd);
    // RepairFiles and RepairCostText both work from this member, so it must be set before either
    // is called.
    fDamaged = report.Damaged;
    if (fOptions.Repair && !fDamaged.empty()) {
      RepairFiles(aStop);
    } else if (!fDamaged.empty()) {
      Progress(RepairCostText(aStop), kVerifyEnd);
    }
    Progress("Done", 1);
    // Set before the report, here and in the failure below, so that whoever receives the report
    // already finds the run finished.
    fFinished = true;
    fReports.Done();
  } catch (const std::exception& error) {
    fFinished = true;
    fReports.Fail(error.what());
  }
}

// Tells what a repair would fetch without fetching any file. Errors become part of the text,
// because the check itself has succeeded and its result should stand.
std::string TGXRepairer::RepairCostText(std::stop_token aStop) {
  const std::optional<TGXBundle>& build = fOptions.Source.FullBuild;
  if (!build) {
    return Format("A repair needs the full build of %s on the release server, which it does not offer",
                  fOptions.Build.GetVersionString().c_str());
  }
  if (!IsRemoteZip(*build)) {
    return Format("Repair downloads the full build \"%s\" (%s) and takes these files out of it",
                  build->Name.c_str(), BytesToText(build->Size).c_str());
  }
  try {
    RequireSecureDownload(fServerAPI.get(), *build);
    TRemoteBuild remoteBuild(*fServerAPI, *build, aStop);
    // Opening the archive has already fetched its directory, and a repair opens it anew, so those
    // bytes belong to the estimate. It stays an estimate: a small entry of 6093 bytes can still
    // cost a request of kMinRangePiece, 16384 bytes.
    std::int64_t bytes = remoteBuild.Remote().BytesFetched();
    for (const TGXDamagedFile& file : fDamaged) bytes = CheckedAdd(bytes, remoteBuild.EntryCost(file.File));
    return Format("Repair downloads about %s of \"%s\" (%s)", BytesToText(bytes).c_str(), build->Name.c_str(),
                  BytesToText(build->Size).c_str());
  } catch (const std::exception& error) {
    return Format("What a repair downloads could not be found out\r\n%s", error.what());
  }
}

// Gets the whole archive and returns its path only after its signature has passed, when there are
// keys. The signature is fetched before the archive, so a missing one ends the repair before the
// large download.
std::filesystem::path TGXRepairer::FetchFullBuild(const TGXBundle& aBuild, std::stop_token aStop) {
  RequireSecureDownload(fServerAPI.get(), aBuild);
  std::optional<TGXBytes> signature;
  if (!fOptions.ReleaseKeys.empty())
    signature.emplace(FetchArchiveSignature(fServerAPI.get(), aBuild, aStop));
  Progress(Format("Downloading \"%s\" ..", aBuild.Name.c_str()), kVerifyEnd);
  bool partKept = false;
  const std::filesystem::path file = DownloadBundle(
      fOptions.RootPath, fServerAPI.get(), aBuild,
      [this](const std::string& aLine) { Progress(aLine, kVerifyEnd); },
      [&](std::int64_t aHave) {
        Progress(Format("Downloading %lld/%lld bytes", static_cast<long long>(aHave),
                        static_cast<long long>(aBuild.Size)),
                 kVerifyEnd + (kFetchEnd - kVerifyEnd) * 0.5 * static_cast<double>(aHave) /
                                  static_cast<double>(std::max<std::int64_t>(aBuild.Size, 1)));
      },
      aStop, partKept);
  if (signature) {
    try {
      // The digest is taken over the finished file on disk, so a download that was continued is
      // checked as a whole, earlier part included.
      const TGXPublicKey signer =
          CheckArchiveSignature(fOptions.ReleaseKeys, aBuild.Name, *signature, DigestOfFile(file));
      Progress(Format("Signature of \"%s\" is valid (%s)", aBuild.Name.c_str(), signer.ToText().c_str()),
               kVerifyEnd);
    } catch (const std::exception&) {
      // Fetched again next time: the server may have replaced it meanwhile.
      if (aBuild.Location == TGXBundleLocation::blServer) DiscardDownload(fOptions.RootPath, file);
      throw;
    }
  }
  return file;
}

// Works in three phases: check each target and the disk space, stage a copy of each damaged file,
// then commit them in one go. An error in the first two leaves the game's files as they were.
// Execute calls it only when something is damaged.
void TGXRepairer::RepairFiles(std::stop_token aStop) {
  const std::optional<TGXBundle>& build = fOptions.Source.FullBuild;
  if (!build) {
    RaiseError(Format("The release server has no full build of %s to repair the game from",
                      fOptions.Build.GetVersionString().c_str()));
  }
  // Every target is checked before anything is fetched: a folder in a file's place, or a path the game
  // folder cannot hold, stops the repair with nothing changed.
  TGXInstallPlan plan(fOptions.RootPath);
  std::int64_t needed = 0;
  // The values point into fDamaged, which must not change while this map is in use.
  std::map<std::string, const TGXDamagedFile*> wanted;
  TGXPatchPaths resolver(fOptions.RootPath);
  for (const TGXDamagedFile& file : fDamaged) {
    resolver.Resolve(file.File.Path);
    plan.CheckTarget(file.File.Path, false);
    wanted.emplace(CaseKey(file.File.Path), &file);
    needed = CheckedAdd(needed, file.File.Size);
  }
  // The staged copies lie beside the damaged files until the commit, so there must be room for all
  // of them at once.
  CheckDiskSpace(fOptions.RootPath, needed);

  TGXStaging staging(fOptions.RootPath);
  // Staged files by the manifest's path.
  std::map<std::string, std::string> staged;
  std::int64_t done = 0;
  // Moves the progress from 0.5 towards 0.95 by restored bytes: 100 of 400 bytes give 0.5 + 0.45 *
  // 0.25 = 0.6125. When only empty files are damaged, needed is 0 and the divisor becomes 1.
  auto report = [&](const TGXManifestFile& aFile) {
    done = CheckedAdd(done, aFile.Size);
    Progress(Format("Restored \"%s\" (%s)", aFile.Path.c_str(), BytesToText(aFile.Size).c_str()),
             kVerifyEnd + (kFetchEnd - kVerifyEnd) * static_cast<double>(done) /
                              static_cast<double>(std::max<std::int64_t>(needed, 1)));
  };
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBlock);
  // The permissions a restored file gets: the damaged file's own, else what the build stores.
  auto permissionsOf = [&](const TGXManifestFile& aFile,
                           std::optional<platform::TGXFilePermissions> aStored) {
    const std::optional<platform::TGXFilePermissions> installed =
        platform::FilePermissions(fOptions.RootPath / ScriptPathToNative(aFile.Path));
    return (installed ? *installed : aStored.value_or(platform::TGXFilePermissions::Data())).Safe();
  };

  if (IsRemoteZip(*build)) {
    // A zip names its entries in a directory at its end: that, and then each damaged file's entry alone,
    // is all that crosses the network. Each file is held to the signed manifest's size and hash.
    RequireSecureDownload(fServerAPI.get(), *build);
    Progress(Format("Reading the directory of \"%s\" ..", build->Name.c_str()), kVerifyEnd);
    TRemoteBuild remoteBuild(*fServerAPI, *build, aStop);
    const TGXPatchArchive& archive = remoteBuild.Archive();
    for (const TGXDamagedFile& file : fDamaged) {
      // Looked at between files; within one, the range reads watch the same token.
      if (aStop.stop_requested()) RaiseError("The repair was cancelled");
      const std::string entryName = remoteBuild.EntryOf(file.File);
      // Must come directly before the entry is opened, because the announcement attaches to
      // whatever read comes next. Without it a large entry would be fetched in many small requests
      // instead of pieces of up to kMaxRangePiece.
      remoteBuild.Remote().ExpectRead(remoteBuild.EntryCost(file.File));
      const std::unique_ptr<TGXStream> entry = archive.OpenEntry(entryName);
      TStagedCopy copy(staging, staging.NextName(), file.File);
      for (;;) {
        const std::size_t got = entry->Read(buffer.get(), kCopyBlock);
        if (got == 0) break;
        copy.Write(buffer.get(), got);
      }
      copy.Commit(permissionsOf(file.File, archive.EntryPermissions(entryName)));
      staged.emplace(CaseKey(file.File.Path), copy.Name());
      report(file.File);
    }
    Progress(Format("Fetched %s of \"%s\" in %lld requests",
                    BytesToText(remoteBuild.Remote().BytesFetched()).c_str(), build->Name.c_str(),
                    static_cast<long long>(remoteBuild.Remote().Requests())),
             kFetchEnd);
  } else {
    // Any other build is read front to back: downloaded whole (continued where a broken download stopped),
    // its signature checked, then only the damaged files taken out of it.
    const std::filesystem::path archiveFile = FetchFullBuild(*build, aStop);
    TGXBuildArchive archive(archiveFile, build->Name);
    // Which top folder is the game's is known only at the end: an entry is taken when its path, or its path
    // below its first folder, is a damaged file's, and the right one chosen afterwards.
    std::map<std::string, std::string> byEntry;
    std::vector<std::string> paths;
    TGXBuildEntry entry;
    while (archive.Next(entry)) {
      // Folders are recorded too, before they are skipped, since BuildContentFolder judges by the
      // list of all paths.
      paths.push_back(entry.Path);
      if (entry.Folder) continue;
      const std::string key = CaseKey(entry.Path);
      const std::size_t slash = key.find('/');
      const TGXDamagedFile* file = nullptr;
      if (const auto found = wanted.find(key); found != wanted.end()) file = found->second;
      // For the entry "Game/Data/a.bin" the whole key "game/data/a.bin" is tried first and then
      // "data/a.bin", which finds the damaged file "Data\a.bin".
      if (file == nullptr && slash != std::string::npos) {
        if (const auto found = wanted.find(key.substr(slash + 1)); found != wanted.end())
          file = found->second;
      }
      if (file == nullptr) continue;
      TStagedCopy copy(staging, staging.NextName(), file->File);
      for (;;) {
        const std::size_t got = archive.Read(buffer.get(), kCopyBlock);
        if (got == 0) break;
        copy.Write(buffer.get(), got);
      }
      copy.Commit(permissionsOf(file->File, entry.Executable
                                                ? std::optional(platform::TGXFilePermissions::Program())
                                                : std::nullopt));
      // Keyed by the entry's whole path, not the manifest's: "data/a.bin" and "game/data/a.bin"
      // can both match one damaged file, and each keeps its own staged copy until the content
      // folder is known.
      byEntry.emplace(key, copy.Name());
    }
    // Lowered because the keys of byEntry are; a folder "Game/" would otherwise find nothing.
    const std::string content = ToLowerAscii(BuildContentFolder(paths));
    for (const TGXDamagedFile& file : fDamaged) {
      if (const auto found = byEntry.find(content + CaseKey(file.File.Path)); found != byEntry.end()) {
        staged.emplace(CaseKey(file.File.Path), found->second);
        // Reported only now and not while reading, so that a file with two candidates is not
        // counted twice in the progress.
        report(file.File);
      }
    }
    // Done only after the archive has been read to its end, so an error while reading leaves the
    // download in place.
    if (build->Location == TGXBundleLocation::blServer) DiscardDownload(fOptions.RootPath, archiveFile);
  }

  for (const TGXDamagedFile& file : fDamaged) {
    // A file can be missing here when the archive was read front to back and held no entry for it.
    // The error comes before the commit, so no other file is replaced either.
    const auto found = staged.find(CaseKey(file.File.Path));
    if (found == staged.end()) {
      RaiseError(
          Format("The full build \"%s\" has no file \"%s\"", build->Name.c_str(), file.File.Path.c_str()));
    }
    plan.SetFile(file.File.Path, found->second);
    // The path is compared as the manifest writes it, letter case included, not by CaseKey.
    staging.Add({file.File.Path == platform::kLauncherExe ? TGXCommitAction::caReplaceProgram
                                                          : TGXCommitAction::caMove,
                 found->second, file.File.Path});
  }
  Progress("Restoring " + FilesText(fDamaged.size()), kFetchEnd);
  // The first step that changes the damaged files. If it is cut short, FinishPendingCommit
  // completes it at the start of the next run.
  staging.Commit();
  // Recorded after the commit, from the same steps, so that nothing is recorded for a commit that
  // raised.
  RecordCommittedFiles(fOptions.RootPath, staging.Steps());
  Progress(Format("Repaired %s of build %s", FilesText(fDamaged.size()).c_str(),
                  fOptions.Build.GetVersionString().c_str()),
           1);
}

}  // namespace gx
