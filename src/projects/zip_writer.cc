/*
 * Writes a ZIP of stored entries through one buffer in front of positioned writes. begin_entry
 * records the entry's offset and appends a local header whose checksum and sizes are zero;
 * write_data folds each piece into a running CRC-32 and length and appends it; end_entry rebuilds
 * the header and patches it, in the buffer or in the file. finish appends one central directory
 * header per recorded entry, then the end record, and flushes. Calls go begin_entry, any number of
 * write_data, end_entry, for each entry, and finish comes last.
 */
#include "projects/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/files.h"

namespace loomwise {

namespace {

constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034B50;
constexpr uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014B50;
constexpr uint32_t END_RECORD_SIGNATURE = 0x06054B50;
constexpr uint16_t VERSION = 20;       // 2.0: stored entries in directories
constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t DOS_TIME = 0;       // 00:00:00
constexpr uint16_t DOS_DATE = 0x0021;  // 1980-01-01: day 1, month 1, year 1980 + 0
// General purpose bit 11: the name is UTF-8. Without it readers take the name as
// code page 437, so a name with any byte above 0x7F is marked; ASCII names, whose
// bytes read the same either way, carry no flags.
constexpr uint16_t FLAG_UTF8_NAME = 0x0800;
// The fixed part of a local header: a 4-byte signature, five 16-bit fields, three 32-bit fields
// and two 16-bit lengths, 4 + 10 + 12 + 4 = 30 bytes, before the name.
constexpr size_t LOCAL_HEADER_SIZE = 30;
constexpr size_t END_RECORD_SIZE = 22;
// Offsets, sizes and lengths all go into 32-bit fields, so anything past this value is refused
// with too_large().
constexpr uint64_t MAX_32 = std::numeric_limits<uint32_t>::max();
// Small writes gather here; a piece at least this large bypasses the buffer.
constexpr size_t BUFFER_SIZE = 1 << 20;

// Little-endian, as every ZIP field is: DOS_DATE 0x0021 becomes the bytes 21 00.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Any byte of 0x80 or more sets the flag: "caf\xC3\xA9.html" gets 0x0800, written as the bytes 00
// 08.
uint16_t name_flags(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? 0 : FLAG_UTF8_NAME;
}

std::string local_header(std::string_view name, uint32_t crc, uint32_t length) {
  std::string out;
  out.reserve(LOCAL_HEADER_SIZE + name.size());
  put32(out, LOCAL_HEADER_SIGNATURE);
  put16(out, VERSION);
  put16(out, name_flags(name));
  put16(out, METHOD_STORED);
  put16(out, DOS_TIME);
  put16(out, DOS_DATE);
  put32(out, crc);
  put32(out, length);  // compressed size: stored, so the data length
  put32(out, length);
  put16(out, static_cast<uint16_t>(name.size()));
  put16(out, 0);  // extra field length
  out.append(name);
  return out;
}

// pwrite may write fewer bytes than asked, so the loop resumes after what was written; an
// interrupted call is retried.
Status write_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return ok_status();
}

Error too_large() { return make_error("the files are too large for one archive (more than 4 GiB)"); }

}  // namespace

uint32_t zip_crc32(std::string_view data) {
  uLong crc = ::crc32_z(0L, Z_NULL, 0);
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return static_cast<uint32_t>(crc);
}

// Reserving once keeps appends smaller than BUFFER_SIZE from reallocating the buffer.
ZipWriter::ZipWriter(int fd) : fd_(fd) { buffer_.reserve(BUFFER_SIZE); }

// On a failed write the buffer and buffer_start_ stay as they were.
Status ZipWriter::flush() {
  Status written = write_at(fd_, buffer_, buffer_start_);
  if (!written) return written;
  buffer_start_ += buffer_.size();
  buffer_.clear();
  return ok_status();
}

// Keeps buffer_start_ + buffer_.size() == size_. A piece that would overflow the buffer flushes it
// first, so a large piece written directly always lands at the end, at buffer_start_, with the
// buffer empty.
Status ZipWriter::append(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > BUFFER_SIZE) {
    Status flushed = flush();
    if (!flushed) return flushed;
  }
  if (bytes.size() >= BUFFER_SIZE) {
    Status written = write_at(fd_, bytes, buffer_start_);
    if (!written) return written;
    buffer_start_ += bytes.size();
  } else {
    buffer_.append(bytes);
  }
  size_ += bytes.size();
  return ok_status();
}

Status ZipWriter::begin_entry(std::string_view name) {
  if (open_) return make_error("an entry is still open");
  if (entries_.size() >= ZIP_MAX_ENTRIES)
    return make_error("too many files for one archive (more than " +
                      std::to_string(ZIP_MAX_ENTRIES) + " entries)");
  if (name.size() > 0xFFFF)
    return make_error("a file name is too long for the archive (" + std::to_string(name.size()) +
                      " bytes)");
  // The new entry's offset is size_, which must fit the central header's 32-bit offset field.
  if (size_ > MAX_32) return too_large();
  // The offset is taken before the header is appended, so it points at the header's signature.
  entries_.push_back({std::string(name), 0, 0, static_cast<uint32_t>(size_)});
  open_ = true;
  open_length_ = 0;
  open_crc_ = static_cast<uint32_t>(::crc32_z(0L, Z_NULL, 0));
  // The checksum and lengths are filled in by end_entry.
  return append(local_header(name, 0, 0));
}

Status ZipWriter::write_data(std::string_view data) {
  if (!open_) return make_error("no entry is open");
  // The check comes before the checksum and length change, so a refused piece leaves the entry as
  // it was.
  if (open_length_ + data.size() > MAX_32) return too_large();
  open_crc_ = static_cast<uint32_t>(
      ::crc32_z(open_crc_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  open_length_ += data.size();
  return append(data);
}

Status ZipWriter::end_entry() {
  if (!open_) return make_error("no entry is open");
  open_ = false;
  Entry& entry = entries_.back();
  entry.crc = open_crc_;
  entry.length = static_cast<uint32_t>(open_length_);
  std::string header = local_header(entry.name, entry.crc, entry.length);
  // A flush writes the whole buffer, so the header is either wholly in the buffer or wholly in the
  // file; the rebuilt header has the same length, so replace shifts nothing.
  if (entry.offset >= buffer_start_) {
    buffer_.replace(static_cast<size_t>(entry.offset - buffer_start_), header.size(), header);
    return ok_status();
  }
  // Part of the header has already gone out: rewrite it where it stands.
  return write_at(fd_, header, entry.offset);
}

Status ZipWriter::add(std::string_view name, std::string_view data) {
  Status status = begin_entry(name);
  if (status) status = write_data(data);
  if (status) status = end_entry();
  return status;
}

// Each central header is 46 bytes plus the name: for "a.txt" and "d/e" that is 51 + 49 = 100
// bytes, starting after the 70 bytes of entries.
Status ZipWriter::finish() {
  if (open_) return make_error("an entry is still open");
  const uint64_t directory_offset = size_;
  for (const Entry& entry : entries_) {
    std::string cd;
    put32(cd, CENTRAL_HEADER_SIGNATURE);
    put16(cd, VERSION);  // made by
    put16(cd, VERSION);  // needed to extract
    put16(cd, name_flags(entry.name));
    put16(cd, METHOD_STORED);
    put16(cd, DOS_TIME);
    put16(cd, DOS_DATE);
    put32(cd, entry.crc);
    put32(cd, entry.length);
    put32(cd, entry.length);
    put16(cd, static_cast<uint16_t>(entry.name.size()));
    put16(cd, 0);  // extra field length
    put16(cd, 0);  // file comment length
    put16(cd, 0);  // disk number start
    put16(cd, 0);  // internal file attributes
    put32(cd, 0);  // external file attributes
    put32(cd, entry.offset);
    cd.append(entry.name);
    Status appended = append(cd);
    if (!appended) return appended;
  }
  const uint64_t directory_size = size_ - directory_offset;
  if (directory_offset > MAX_32 || directory_size > MAX_32) return too_large();

  std::string end;
  put32(end, END_RECORD_SIGNATURE);
  put16(end, 0);  // number of this disk
  put16(end, 0);  // disk where the central directory starts
  // begin_entry refuses more than ZIP_MAX_ENTRIES entries, so the count fits both 16-bit fields.
  put16(end, static_cast<uint16_t>(entries_.size()));
  put16(end, static_cast<uint16_t>(entries_.size()));
  put32(end, static_cast<uint32_t>(directory_size));
  put32(end, static_cast<uint32_t>(directory_offset));
  put16(end, 0);  // comment length
  static_assert(END_RECORD_SIZE == 22);
  Status appended = append(end);
  if (!appended) return appended;
  return flush();
}

}  // namespace loomwise
