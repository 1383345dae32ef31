/*
 * Loads the diff library at run time and connects it to the program's streams through callbacks,
 * to create diffs and to apply them. The constructor links four entry points and runs a self-test,
 * and the other methods call through those pointers. A callback turns an exception into a stored
 * message and -1; the method that called the library raises that message once the library has
 * returned. The work buffer is kept in the object and reused, so one object can apply only one
 * patch at a time.
 */
#include "GX_HDiffPatch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "GX_Error.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"
#include "platform/GX_PlatformNames.h"

namespace gx {
namespace {

constexpr const char* kUnit = "GX_HDiffPatch";
constexpr std::uint32_t kPatchStepMemSize = 262144;
constexpr std::size_t kPatchWorkBufferSize = 524288;
// Old data from this size on is matched in coarser blocks, trading precision for time and memory.
constexpr std::int64_t kLargeOldData = 60000000;

// Cut to 32 bits, the count starts again from 0 after about 49 days.
std::uint32_t TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Milliseconds since aStart; the tick count may wrap in between.
int ElapsedMs(std::uint32_t aStart) {
  // Unsigned subtraction bridges one wrap: a start of 4294967290 and a count of 10 give 16 ms. The
  // result holds for spans below 2^31 ms, about 24 days.
  return static_cast<int>(static_cast<std::int32_t>(TickCount() - aStart));
}

// Sizes go into the log as signed 32-bit numbers; 2 GiB or more is out of range.
std::string SizeText(std::uint64_t aSize) {
  // The cast raises rather than cuts: 2147483647 passes and 2147483648 gives "Range check error".
  // As the log lines are built before the library is called, this also limits the inputs of
  // CreateDiffStream and ApplyPatch.
  return BytesToText(CheckedCast<std::int32_t>(aSize));
}

std::string SizeText(const TGXMemoryStream& aStream) {
  return SizeText(static_cast<std::uint64_t>(aStream.Size()));
}

// The size is taken now and the stream is only borrowed, so aStream must outlive the library call
// and keep its length until then. Its current position plays no part.
TStreamInput InputFor(TGXMemoryStream& aStream) {
  return TStreamInput{nullptr, static_cast<std::uint64_t>(aStream.Size()),
                      &hdiffpatch_detail::StreamInputRead, &aStream};
}

// The size starts at 0 and is raised by the write callback. The context is borrowed and must
// outlive the call.
TStreamOutput OutputFor(hdiffpatch_detail::TOutputContext& aContext) {
  return TStreamOutput{nullptr, 0, &hdiffpatch_detail::StreamOutputReadBack,
                       &hdiffpatch_detail::StreamOutputWrite, &aContext};
}

// For use after the library has returned; it does nothing when no callback stored a failure.
void RaiseStreamFailure(const hdiffpatch_detail::TOutputContext& aContext) {
  if (aContext.fFailure) RaiseError(*aContext.fFailure);
}

TGXMemoryStream StreamOf(std::string_view aText) {
  return TGXMemoryStream(TGXBytes(aText.begin(), aText.end()));
}

}  // namespace

namespace hdiffpatch_detail {

namespace {

// Several library threads read at once: every range is read directly, with no shared position.
std::int32_t ReadRange(const TGXRandomSource& aSource, std::uint64_t aReadFromPos, std::uint8_t* aOutData,
                       std::uint8_t* aOutDataEnd) {
  if (aOutDataEnd < aOutData) return -1;
  const auto length = static_cast<std::uint64_t>(aOutDataEnd - aOutData);
  // The callback reports the length as a signed 32-bit number, so a longer range cannot be
  // answered and counts as a failed read. An empty range is valid and returns 0 if the source
  // accepts it.
  if (length > INT32_MAX || !aSource.ReadAt(aReadFromPos, aOutData, static_cast<std::size_t>(length)))
    return -1;
  return static_cast<std::int32_t>(length);
}

}  // namespace

std::int32_t StreamInputRead(const TStreamInput* aStream, std::uint64_t aReadFromPos, std::uint8_t* aOutData,
                             std::uint8_t* aOutDataEnd) {
  if (aStream == nullptr || aStream->ss == nullptr) return -1;
  // Made anew for each call, so threads reading at once share nothing but the stream's bytes.
  const TGXBytesSource source(static_cast<const TGXMemoryStream*>(aStream->ss)->Bytes());
  return ReadRange(source, aReadFromPos, aOutData, aOutDataEnd);
}

std::int32_t SourceInputRead(const TStreamInput* aStream, std::uint64_t aReadFromPos, std::uint8_t* aOutData,
                             std::uint8_t* aOutDataEnd) {
  if (aStream == nullptr || aStream->ss == nullptr) return -1;
  return ReadRange(*static_cast<const TGXRandomSource*>(aStream->ss), aReadFromPos, aOutData, aOutDataEnd);
}

std::int32_t SinkOutputWrite(TStreamOutput* aStream, std::uint64_t aWriteToPos, const std::uint8_t* aData,
                             const std::uint8_t* aDataEnd) {
  if (aStream == nullptr || aStream->ms == nullptr || aDataEnd < aData) return -1;
  auto& context = *static_cast<TSinkContext*>(aStream->ms);
  try {
    const auto length = CheckedCast<std::int32_t>(aDataEnd - aData);
    // The library writes the new data front to back; anything else would leave a hole in a file.
    if (aWriteToPos != context.fWritten) RaiseError("Out-of-order write while applying a diff");
    (*context.fWrite)(aData, static_cast<std::size_t>(length));
    // Advanced only after fWrite has returned. With 4096 bytes written, the next block must start
    // at 4096.
    context.fWritten += static_cast<std::uint64_t>(length);
    aStream->StreamSize = context.fWritten;
    return length;
  } catch (const std::exception& error) {
    // The first failure is kept, since later ones may only follow from it. The exception ends here
    // because it must not travel through the library's own frames.
    if (!context.fFailure) context.fFailure = error.what();
    return -1;
  }
}

std::int32_t StreamOutputWrite(TStreamOutput* aStream, std::uint64_t aWriteToPos, const std::uint8_t* aData,
                               const std::uint8_t* aDataEnd) {
  if (aStream == nullptr || aStream->ms == nullptr || aDataEnd < aData) return -1;
  auto& context = *static_cast<TOutputContext*>(aStream->ms);
  try {
    TGXBytes& bytes = context.fStream->Bytes();
    const auto length = CheckedCast<std::int32_t>(aDataEnd - aData);
    // Checked, because a position near 2^64 would otherwise wrap to a small end, pass the size
    // test below and let memcpy write far outside the buffer.
    const std::uint64_t end = CheckedAdd<std::uint64_t>(aWriteToPos, static_cast<std::uint64_t>(length));
    if (aWriteToPos == bytes.size()) {
      // The usual case, writes in order: appending spares the zero fill that resizing would do first.
      bytes.insert(bytes.end(), aData, aDataEnd);
    } else {
      // Grows only when the write passes the end: with 10 bytes held, 4 bytes at position 8 give
      // an end of 12, so the buffer is resized to 12 and bytes 8 to 11 are copied. A write that
      // starts beyond the end leaves zeros in the gap.
      if (end > bytes.size()) bytes.resize(CheckedCast<std::size_t>(end));
      if (length > 0) std::memcpy(bytes.data() + aWriteToPos, aData, static_cast<std::size_t>(length));
    }
    aStream->StreamSize = bytes.size();
    return length;
  } catch (const std::exception& error) {
    if (!context.fFailure) context.fFailure = error.what();
    return -1;
  }
}

std::int32_t StreamOutputReadBack(const TStreamOutput* aStream, std::uint64_t /*aReadFromPos*/,
                                  std::uint8_t* /*aOutData*/, std::uint8_t* /*aOutDataEnd*/) {
  try {
    // Always raises; the handler below stores the text, so the caller reports this message instead
    // of a bare library code.
    GX_ASSERT_MSG(false, "No one has used it yet", kUnit, 46);
  } catch (const std::exception& error) {
    if (aStream != nullptr && aStream->ms != nullptr) {
      auto& context = *static_cast<TOutputContext*>(aStream->ms);
      if (!context.fFailure) context.fFailure = error.what();
    }
  }
  // Not the nominal 2147483647: a read-back that claimed success would hand the library garbage.
  return -1;
}

}  // namespace hdiffpatch_detail

// Since the handle is a member with its own destructor, the library is released even when LoadDLL
// or SelfTest throws inside the constructor, where the class's own destructor would not run.
TGXHDiffPatch::TLibraryHandle::~TLibraryHandle() {
  platform::FreeLibraryFile(fHandle);
}

TGXHDiffPatch::TGXHDiffPatch(TGXProcString aOnLog)
    : TGXHDiffPatch(std::move(aOnLog), platform::ProgramFolder()) {}

TGXHDiffPatch::TGXHDiffPatch(TGXProcString aOnLog, const std::filesystem::path& aLibraryFolder)
    : fOnLog(std::move(aOnLog)) {
  LoadDLL(aLibraryFolder / platform::kDiffLibrary);
  // Must follow LoadDLL, whose pointers it calls. A failure throws, so no object exists whose
  // library did not pass.
  SelfTest();
}

TGXHDiffPatch::~TGXHDiffPatch() = default;

void TGXHDiffPatch::DoLog(const std::string& aText) {
  if (fOnLog) fOnLog(aText);
}

void TGXHDiffPatch::LoadDLL(const std::filesystem::path& aLibraryFile) {
  const std::string name = platform::PathText(aLibraryFile.filename());
  std::error_code error;
  if (!std::filesystem::is_regular_file(aLibraryFile, error))
    RaiseError(Format("Error - %s not found", name.c_str()));
  DoLog(Format("Loading \"%s\"", name.c_str()));
  // Always by its full path: a library of the same name in the working folder or on a search path is
  // never considered.
  std::string reason;
  fLibHandle.fHandle = platform::LoadLibraryFile(aLibraryFile, reason);
  if (fLibHandle.fHandle == nullptr) {
    // The platform's own reason goes only to the log; the error raised next carries a fixed code.
    DoLog(reason);
    RaiseError(Format("DLL was NOT loaded - %d", platform::kLibraryNotLoadable));
  }

  void* entries[4] = {};
  // The order ties these names to the casts below by index, so a change here needs the same change
  // there.
  const char* names[4] = {"create_single_compressed_diff", "create_single_compressed_diff_stream",
                          "getSingleCompressedDiffInfo", "patch_single_compressed_diff"};
  for (int i = 0; i < 4; ++i) {
    entries[i] = platform::LibrarySymbol(fLibHandle.fHandle, names[i]);
    if (entries[i] == nullptr) RaiseError("Could not get process address in the DLL");
  }
  // The compiler cannot check these casts, so each function type must match the library's export
  // exactly. SelfTest exercises the stream creation, info and patch calls, but not fDLLCreateDiff.
  fDLLCreateDiff = reinterpret_cast<TDLLCreateDiff>(entries[0]);
  fDLLCreateDiffStream = reinterpret_cast<TDLLCreateDiffStream>(entries[1]);
  fDLLInfoDiff = reinterpret_cast<TDLLInfoDiff>(entries[2]);
  fDLLPatchDiff = reinterpret_cast<TDLLPatchDiff>(entries[3]);
  for (int i = 0; i < 4; ++i) {
    DoLog(Format("Linked %s at \"$%.8llX\"", names[i],
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(entries[i]))));
  }
}

void TGXHDiffPatch::SelfTest() {
  // Both texts are 28 bytes long and share runs of digits, but their letters differ in case. A
  // patch that merely returned the old data would therefore fail the comparison.
  constexpr std::string_view kOld = "01234567890123456789ABCDefgh";
  constexpr std::string_view kNew = "01234012340123401234abcdEFGH";
  TGXMemoryStream diff;
  {
    TGXMemoryStream oldStream = StreamOf(kOld);
    TGXMemoryStream newStream = StreamOf(kNew);
    CreateDiffStream(oldStream, newStream, diff);
  }
  // The streams used to create the diff are gone by now, so the patch has to work from a fresh
  // copy of the old data and the diff alone.
  TGXMemoryStream oldStream = StreamOf(kOld);
  TGXMemoryStream output;
  diff.Seek(0);
  ApplyPatch(oldStream, diff, output);
  const TGXBytes& result = output.Bytes();
  // The four-iterator form also compares the lengths, so a result cut short does not pass.
  if (!std::equal(result.begin(), result.end(), kNew.begin(), kNew.end())) RaiseError("DLL self-test - Fail");
  DoLog("DLL self-test - Ok");
}

void TGXHDiffPatch::CreateDiffStream(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamNew,
                                     TGXMemoryStream& aStreamDiff) {
  const std::uint32_t start = TickCount();
  // The library writes at positions counted from 0, so earlier content would be overwritten. The
  // test for an empty result further down relies on this too.
  GX_ASSERT_MSG(aStreamDiff.Size() == 0, "Diff stream must be empty", kUnit, 346);
  const TStreamInput oldInput = InputFor(aStreamOld);
  const TStreamInput newInput = InputFor(aStreamNew);
  hdiffpatch_detail::TOutputContext context{&aStreamDiff, {}};
  TStreamOutput output = OutputFor(context);
  DoLog(Format("Creating diff_stream for %s <-> %s", SizeText(aStreamOld).c_str(),
               SizeText(aStreamNew).c_str()));
  const TMTSets threading{4, 4, 1, 1, 1};
  // An old size of 59999999 bytes still gives blocks of 8, and 60000000 gives 64.
  const std::int32_t matchBlockSize = aStreamOld.Size() < kLargeOldData ? 8 : 64;
  // The new data comes first and the old second, the reverse of this method's own parameters.
  // Swapping them would produce a diff for the opposite direction.
  fDLLCreateDiffStream(&newInput, &oldInput, &output, nullptr, matchBlockSize, kPatchStepMemSize, &threading);
  // Checked before the size, because a callback's own message says more than the general one
  // below.
  RaiseStreamFailure(context);
  // The call has no result; a diff always has a header, so nothing written means it failed.
  if (aStreamDiff.Size() == 0) RaiseError("fDLLCreateDiffStream error - no diff written");
  aStreamDiff.Seek(aStreamDiff.Bytes().size());
  DoLog(Format("  .. created %s in %dms", SizeText(aStreamDiff).c_str(), ElapsedMs(start)));
}

void TGXHDiffPatch::ApplyPatch(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamDiff,
                               TGXMemoryStream& aStreamNew) {
  TGXBytes& bytes = aStreamNew.Bytes();
  const TGXBytesSource diff(aStreamDiff.Bytes());
  // The lambda can simply append, since SinkOutputWrite refuses a block that does not start where
  // the last one ended.
  ApplyPatch(
      TGXBytesSource(aStreamOld.Bytes()), diff,
      [&bytes](const std::uint8_t* aData, std::size_t aCount) {
        bytes.insert(bytes.end(), aData, aData + aCount);
      },
      [&] {
        GX_ASSERT_MSG(aStreamNew.Size() == 0, "New stream must be empty", kUnit, 411);
        // Room for the whole result at once: growing step by step would copy it over and over. Only
        // address space is taken, and a diff that promises more than it makes costs no more than before.
        const TStreamInput diffInput{nullptr, diff.Size(), &hdiffpatch_detail::SourceInputRead,
                                     const_cast<TGXBytesSource*>(&diff)};
        TSingleCompressedDiffInfo info{};
        constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
        // Only a hint, so a failed info call is passed over here: the shared ApplyPatch makes the
        // same call next and raises its code. Above 1 GiB nothing is reserved and the buffer grows
        // as data arrives.
        if (fDLLInfoDiff(&info, &diffInput, 0) == 1 && info.newDataSize <= kMaxReserve)
          bytes.reserve(static_cast<std::size_t>(info.newDataSize));
      });
  aStreamNew.Seek(bytes.size());
}

void TGXHDiffPatch::ApplyPatch(const TGXRandomSource& aOld, const TGXRandomSource& aDiff,
                               const TGXWrite& aWrite) {
  ApplyPatch(aOld, aDiff, aWrite, {});
}

void TGXHDiffPatch::ApplyPatch(const TGXRandomSource& aOld, const TGXRandomSource& aDiff,
                               const TGXWrite& aWrite, const TGXProc& aCheckTarget) {
  const std::uint32_t start = TickCount();
  const std::string diffSize = SizeText(aDiff.Size());
  DoLog(Format("Applying diff for %s + %s", SizeText(aOld.Size()).c_str(), diffSize.c_str()));
  // Runs after both sizes have been logged, and so range-checked, but before the library is
  // called.
  if (aCheckTarget) aCheckTarget();
  const TStreamInput oldInput{nullptr, aOld.Size(), &hdiffpatch_detail::SourceInputRead,
                              const_cast<TGXRandomSource*>(&aOld)};
  const TStreamInput diffInput{nullptr, aDiff.Size(), &hdiffpatch_detail::SourceInputRead,
                               const_cast<TGXRandomSource*>(&aDiff)};
  hdiffpatch_detail::TSinkContext context{&aWrite, 0, {}};
  TStreamOutput output{nullptr, 0, &hdiffpatch_detail::StreamOutputReadBack,
                       &hdiffpatch_detail::SinkOutputWrite, &context};

  TSingleCompressedDiffInfo info{};
  const std::int32_t infoResult = fDLLInfoDiff(&info, &diffInput, 0);
  // Only 1 means success. The code travels inside the TGXDiffError as well as in its text, in the
  // form DiffFailureCause takes.
  if (infoResult != 1) throw TGXDiffError(Format("fDLLInfoDiff error - %d", infoResult), infoResult);
  // The value comes from the diff itself; one that does not fit 32 bits raises instead of being
  // cut.
  const auto stepMemSize = CheckedCast<std::uint32_t>(info.stepMemSize);
  // Left uninitialised: the library writes before it reads. Kept from diff to diff: fresh memory for every
  // file of an update cost a page fault for every page each small patch touched.
  if (!fWorkBuffer) fWorkBuffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPatchWorkBufferSize);
  const std::int32_t patchResult = fDLLPatchDiff(
      &output, &oldInput, &diffInput, info.diffDataPos, info.uncompressedSize, info.compressedSize, nullptr,
      info.coverCount, stepMemSize, fWorkBuffer.get(), fWorkBuffer.get() + kPatchWorkBufferSize, nullptr);
  // A callback's message takes precedence over the library's result, which is only a number. By
  // this time aWrite may have received part of the new data, so a caller has to discard its output
  // when this method throws.
  if (context.fFailure) RaiseError(*context.fFailure);
  if (patchResult != 1) throw TGXDiffError(Format("fDLLPatchDiff error - %d", patchResult), patchResult);
  DoLog(Format("  .. applied %s in %dms", diffSize.c_str(), ElapsedMs(start)));
}

// Asks only for the diff's info and applies nothing. The size is what the diff states, not a
// measured one.
std::uint64_t TGXHDiffPatch::NewDataSize(const TGXRandomSource& aDiff) {
  const TStreamInput diffInput{nullptr, aDiff.Size(), &hdiffpatch_detail::SourceInputRead,
                               const_cast<TGXRandomSource*>(&aDiff)};
  TSingleCompressedDiffInfo info{};
  const std::int32_t result = fDLLInfoDiff(&info, &diffInput, 0);
  if (result != 1) throw TGXDiffError(Format("fDLLInfoDiff error - %d", result), result);
  return info.newDataSize;
}

// Returns the end of a sentence, without subject or full stop, for the caller to put after the
// name of the diff. Unlisted codes get the general wording.
std::string DiffFailureCause(std::int32_t aCode) {
  switch (aCode) {
    case GX_HDIFF_OLD_DATA_MISMATCH:
      return "was made from another version of that file";
    case GX_HDIFF_NEW_DATA_MISMATCH:
      return "is damaged: the file it makes fails its checksum";
    case GX_HDIFF_NOT_A_DIFF:
    case GX_HDIFF_UNSUPPORTED_VERSION:
    case GX_HDIFF_CORRUPT_HEADER:
    case GX_HDIFF_CORRUPT_DATA:
    case GX_HDIFF_INFO_MISMATCH:
    case GX_HDIFF_UNSUPPORTED_COMPRESS:
      return "is damaged or of a kind this launcher cannot read";
    case GX_HDIFF_OUT_OF_MEMORY:
      return "needs more memory than is free";
    case GX_HDIFF_READ_FAILED:
      return "could not be applied: a file could not be read";
    case GX_HDIFF_WRITE_FAILED:
      return "could not be applied: the new file could not be written";
    default:
      return "could not be applied";
  }
}

void TGXHDiffPatch::TestPatch(TGXMemoryStream& aStreamOld, TGXMemoryStream& aStreamDiff,
                              TGXMemoryStream& aStreamNew) {
  // The result goes into a stream of its own, so aStreamNew serves only as the expected value and
  // is not changed.
  TGXMemoryStream scratch;
  ApplyPatch(aStreamOld, aStreamDiff, scratch);
  // Compared before the contents, so that a wrong length gets its own message.
  if (scratch.Size() != aStreamNew.Size()) RaiseError("Size mismatch");
  DoLog(Format("Verifying diff for %s + %s == %s", SizeText(aStreamOld).c_str(),
               SizeText(aStreamDiff).c_str(), SizeText(aStreamNew).c_str()));
  if (scratch.Bytes() != aStreamNew.Bytes()) RaiseError("Contents mismatch");
}

}  // namespace gx
