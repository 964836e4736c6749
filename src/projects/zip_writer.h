// A ZIP archive of stored (uncompressed) entries, written field by field and entry by
// entry to a file: for each entry its local header, name and data; then the central
// directory; then the end record. No data descriptors, extra fields, comments, zip64
// records or encryption; every entry is dated 1980-01-01 00:00:00.
//
// An entry's data is streamed in pieces of any size; its local header, whose checksum
// and sizes are known only at the end, is written in place when the entry ends. So an
// archive of any size needs only the writer's own buffer in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace loomwise {

// The most entries that the 16-bit counts of the end record can hold.
inline constexpr size_t ZIP_MAX_ENTRIES = 0xFFFF;

// The CRC-32 of the ZIP format (ISO 3309 / ITU-T V.42); 0 for empty data.
uint32_t zip_crc32(std::string_view data);

// Writes one archive to `fd`, a regular file open for writing, from offset 0 on (with
// positioned writes, so the file offset is left alone); the caller owns the descriptor and keeps it open until finish() returns. Not
// thread-safe. Every error is either the system's text of a failed write or a limit of
// the format (more than ZIP_MAX_ENTRIES entries, a name longer than 65,535 bytes, or a
// size or offset beyond the 32-bit fields); after an error the archive is unusable.
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry named `name` (UTF-8, "/" between components; duplicates are kept).
  Status begin_entry(std::string_view name);
  // Appends to the open entry's data.
  Status write_data(std::string_view data);
  // Ends the open entry: its local header gets the data's checksum and length.
  Status end_entry();
  // An entry with all of its data at once.
  Status add(std::string_view name, std::string_view data);
  // Writes the central directory and the end record and flushes everything.
  Status finish();

  // Bytes of the archive so far (its whole length after finish()).
  uint64_t size() const { return size_; }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
  };
  Status append(std::string_view bytes);
  Status flush();

  int fd_;
  std::string buffer_;         // bytes not yet written, from file offset buffer_start_
  uint64_t buffer_start_ = 0;
  uint64_t size_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;          // an entry has begun and not ended
  uint64_t open_length_ = 0;
  uint32_t open_crc_ = 0;
};

}  // namespace loomwise
