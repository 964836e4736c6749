// A ZIP archive of stored (uncompressed) entries, laid out field by field: for each
// entry its local header, name and data; then the central directory; then the end
// record. No data descriptors, extra fields, comments, zip64 records or encryption;
// every entry is dated 1980-01-01 00:00:00.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace loomwise {

// The most entries that the 16-bit counts of the end record can hold.
inline constexpr size_t ZIP_MAX_ENTRIES = 0xFFFF;

struct ZipEntry {
  std::string_view name;  // UTF-8 bytes, "/" between components
  std::string_view data;
};

// The laid-out archive. It owns the headers and refers to the entries' names and data,
// which must outlive it and stay unchanged.
class ZipArchive {
 public:
  // The archive's bytes in file order, as consecutive pieces: each entry's local header
  // with its name, the entry's data, ..., the central directory, the end record.
  std::vector<std::string_view> pieces() const;
  // The archive's length in bytes.
  uint64_t size() const { return size_; }
  // The pieces joined into one buffer.
  std::string bytes() const;

 private:
  friend Result<ZipArchive> build_zip(std::span<const ZipEntry> entries);
  std::string local_headers_;          // every local header and name, back to back
  std::vector<size_t> header_ends_;    // where each entry's header and name ends in it
  std::vector<std::string_view> data_;
  std::string central_directory_;
  std::string end_record_;
  uint64_t size_ = 0;
};

// Lays out an archive of `entries` in the given order (duplicate names are kept). An
// error when the format cannot hold it: more than ZIP_MAX_ENTRIES entries, a name
// longer than 65,535 bytes, or a size or offset beyond the 32-bit fields.
Result<ZipArchive> build_zip(std::span<const ZipEntry> entries);

// The CRC-32 of the ZIP format (ISO 3309 / ITU-T V.42); 0 for empty data.
uint32_t zip_crc32(std::string_view data);

}  // namespace loomwise
