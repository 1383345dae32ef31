/*
 * Makes zip archives in memory, reads them back as plain entries and falsifies the size an entry
 * declares. MakeZip and ReadArchive go through libzip, whose sources and archives have to be
 * released in step with who owns them. ForgeDeclaredSize instead edits the finished bytes, so it
 * is applied to what MakeZip returned.
 */
#include "TestZip.h"

#include "GX_Error.h"

#include <zip.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace gx::test {

TGXBytes MakeZip(const std::vector<TZipEntry>& aEntries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  // zip_close gives up the archive's hold on the buffer; this extra one keeps it readable
  // afterwards, until zip_source_free.
  zip_source_keep(buffer);
  // A mode goes into the upper 16 bits with the regular file bit added: 0755 becomes 0100755 <<
  // 16. A link's 0120777 already contains that bit and stays a link.
  for (const TZipEntry& entry : aEntries) {
    zip_int64_t index = -1;
    if (!entry.fName.empty() && entry.fName.back() == '/') {
      index = zip_dir_add(archive, entry.fName.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip does not copy the content and reads it only in zip_close, so aEntries must stay
      // unchanged until then.
      zip_source_t* data = zip_source_buffer(archive, entry.fContent.data(), entry.fContent.size(), 0);
      // With the overwrite flag a repeated name replaces the earlier entry instead of failing.
      index = zip_file_add(archive, entry.fName.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index >= 0) {
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 entry.fDeflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      }
    }
    if (index < 0) throw std::runtime_error(zip_strerror(archive));
    // Without a mode the entry is marked as made on DOS, which stores no permission bits.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                     entry.fUnixMode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                     entry.fUnixMode ? (0100000u | *entry.fUnixMode) << 16 : 0);
  }
  // The archive is written into the buffer only here.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  zip_source_open(buffer);
  // The size is found by seeking to the end; the second seek returns to the start for reading.
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  TGXBytes bytes(static_cast<std::size_t>(size));
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

std::vector<TArchiveEntry> ReadArchive(const std::filesystem::path& aArchive) {
  const TGXBytes bytes = ReadFileBytes(aArchive);
  zip_error_t error;
  zip_error_init(&error);
  // The source refers to bytes without copying them. bytes is declared before owner and so
  // outlives the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) RaiseError("zip source: " + std::string(zip_error_strerror(&error)));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(source);
    RaiseError("zip open: " + std::string(zip_error_strerror(&error)));
  }
  // Discarding closes the archive without writing, also when a later step raises an error.
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(archive, &zip_discard);
  std::vector<TArchiveEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    if (zip_stat_index(archive, index, 0, &stat) != 0) RaiseError("zip stat failed");
    TArchiveEntry entry;
    entry.Name = stat.name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
      // Drops the file type and keeps the permission and set-id bits: 0100755 gives 0755. Entries
      // not marked as Unix leave Mode empty.
      entry.Mode = (attributes >> 16) & 07777;
    }
    entry.Data.resize(stat.size);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, index, 0), &zip_fclose);
    if (!file) RaiseError("zip fopen failed for " + entry.Name);
    if (stat.size > 0 &&
        zip_fread(file.get(), entry.Data.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      RaiseError("zip read failed for " + entry.Name);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Looks for the header signatures byte by byte and compares the name's length as well as its text,
// so "a" does not match "ab". A local header has the size at 22, the name's length at 26 and the
// name at 30; a central one has them at 24, 28 and 46.
void ForgeDeclaredSize(TGXBytes& aZip, const std::string& aName, std::uint32_t aSize) {
  auto put32 = [&](std::size_t aAt, std::uint32_t aValue) {
    // Zip numbers are little-endian: 1000 is stored as E8 03 00 00.
    for (int i = 0; i < 4; ++i) aZip[aAt + i] = static_cast<std::uint8_t>(aValue >> (8 * i));
  };
  auto get16 = [&](std::size_t aAt) { return static_cast<std::size_t>(aZip[aAt] | aZip[aAt + 1] << 8); };
  int changed = 0;
  for (std::size_t at = 0; at + 46 <= aZip.size(); ++at) {
    if (std::memcmp(&aZip[at], "PK\3\4", 4) == 0 && at + 30 + aName.size() <= aZip.size() &&
        get16(at + 26) == aName.size() && std::memcmp(&aZip[at + 30], aName.data(), aName.size()) == 0) {
      put32(at + 22, aSize);
      ++changed;
    } else if (std::memcmp(&aZip[at], "PK\1\2", 4) == 0 && at + 46 + aName.size() <= aZip.size() &&
               get16(at + 28) == aName.size() &&
               std::memcmp(&aZip[at + 46], aName.data(), aName.size()) == 0) {
      put32(at + 24, aSize);
      ++changed;
    }
  }
  // One local and one central header must match. A missing or repeated name raises an error, and
  // by then aZip may already be changed.
  if (changed != 2) throw std::runtime_error("entry headers not found: " + aName);
}

}  // namespace gx::test
