#include "projects/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace loomwise {

namespace {

constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034B50;
constexpr uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014B50;
constexpr uint32_t END_RECORD_SIGNATURE = 0x06054B50;
constexpr uint16_t VERSION = 20;         // 2.0: stored entries in directories
constexpr uint16_t METHOD_STORED = 0;
constexpr uint16_t DOS_TIME = 0;         // 00:00:00
constexpr uint16_t DOS_DATE = 0x0021;    // 1980-01-01: day 1, month 1, year 1980 + 0
// General purpose bit 11: the name is UTF-8. Without it readers take the name as
// code page 437, so a name with any byte above 0x7F is marked; ASCII names, whose
// bytes read the same either way, carry no flags.
constexpr uint16_t FLAG_UTF8_NAME = 0x0800;
constexpr size_t LOCAL_HEADER_SIZE = 30;
constexpr size_t CENTRAL_HEADER_SIZE = 46;
constexpr size_t END_RECORD_SIZE = 22;
constexpr uint64_t MAX_32 = std::numeric_limits<uint32_t>::max();

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint16_t name_flags(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? 0 : FLAG_UTF8_NAME;
}

struct Sized {
  uint32_t crc;
  uint32_t size;
};

}  // namespace

uint32_t zip_crc32(std::string_view data) {
  uLong crc = ::crc32_z(0L, Z_NULL, 0);
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return static_cast<uint32_t>(crc);
}

Result<ZipArchive> build_zip(std::span<const ZipEntry> entries) {
  if (entries.size() > ZIP_MAX_ENTRIES)
    return make_error("too many files for one archive (" + std::to_string(entries.size()) +
                      " entries, at most " + std::to_string(ZIP_MAX_ENTRIES) + ")");

  // First pass: the checksum and length of every entry's data, and the checks that
  // every field can hold its value.
  std::vector<Sized> sized;
  sized.reserve(entries.size());
  uint64_t local_size = 0;
  uint64_t central_size = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.name.size() > 0xFFFF)
      return make_error("a file name is too long for the archive (" +
                        std::to_string(entry.name.size()) + " bytes)");
    if (entry.data.size() > MAX_32 || local_size > MAX_32)
      return make_error("the files are too large for one archive (more than 4 GiB)");
    sized.push_back({zip_crc32(entry.data), static_cast<uint32_t>(entry.data.size())});
    local_size += LOCAL_HEADER_SIZE + entry.name.size() + entry.data.size();
    central_size += CENTRAL_HEADER_SIZE + entry.name.size();
  }
  if (local_size > MAX_32 || central_size > MAX_32)
    return make_error("the files are too large for one archive (more than 4 GiB)");

  ZipArchive archive;
  archive.header_ends_.reserve(entries.size());
  archive.data_.reserve(entries.size());

  // Second pass: the local part; each entry's offset is the local part's length so far.
  std::vector<uint32_t> offsets;
  offsets.reserve(entries.size());
  uint64_t offset = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    offsets.push_back(static_cast<uint32_t>(offset));
    std::string& out = archive.local_headers_;
    put32(out, LOCAL_HEADER_SIGNATURE);
    put16(out, VERSION);
    put16(out, name_flags(entry.name));
    put16(out, METHOD_STORED);
    put16(out, DOS_TIME);
    put16(out, DOS_DATE);
    put32(out, sized[i].crc);
    put32(out, sized[i].size);  // compressed size: stored, so the data length
    put32(out, sized[i].size);
    put16(out, static_cast<uint16_t>(entry.name.size()));
    put16(out, 0);  // extra field length
    out.append(entry.name);
    archive.header_ends_.push_back(out.size());
    archive.data_.push_back(entry.data);
    offset += LOCAL_HEADER_SIZE + entry.name.size() + entry.data.size();
  }

  // Third pass: the central directory, one header per entry in the same order.
  std::string& cd = archive.central_directory_;
  cd.reserve(static_cast<size_t>(central_size));
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    put32(cd, CENTRAL_HEADER_SIGNATURE);
    put16(cd, VERSION);  // made by
    put16(cd, VERSION);  // needed to extract
    put16(cd, name_flags(entry.name));
    put16(cd, METHOD_STORED);
    put16(cd, DOS_TIME);
    put16(cd, DOS_DATE);
    put32(cd, sized[i].crc);
    put32(cd, sized[i].size);
    put32(cd, sized[i].size);
    put16(cd, static_cast<uint16_t>(entry.name.size()));
    put16(cd, 0);  // extra field length
    put16(cd, 0);  // file comment length
    put16(cd, 0);  // disk number start
    put16(cd, 0);  // internal file attributes
    put32(cd, 0);  // external file attributes
    put32(cd, offsets[i]);
    cd.append(entry.name);
  }

  std::string& end = archive.end_record_;
  put32(end, END_RECORD_SIGNATURE);
  put16(end, 0);  // number of this disk
  put16(end, 0);  // disk where the central directory starts
  put16(end, static_cast<uint16_t>(entries.size()));
  put16(end, static_cast<uint16_t>(entries.size()));
  put32(end, static_cast<uint32_t>(cd.size()));
  put32(end, static_cast<uint32_t>(local_size));
  put16(end, 0);  // comment length

  archive.size_ = local_size + cd.size() + END_RECORD_SIZE;
  return archive;
}

std::vector<std::string_view> ZipArchive::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(2 * data_.size() + 2);
  std::string_view headers = local_headers_;
  size_t start = 0;
  for (size_t i = 0; i < data_.size(); ++i) {
    out.push_back(headers.substr(start, header_ends_[i] - start));
    if (!data_[i].empty()) out.push_back(data_[i]);
    start = header_ends_[i];
  }
  out.push_back(central_directory_);
  out.push_back(end_record_);
  return out;
}

std::string ZipArchive::bytes() const {
  std::string out;
  out.reserve(static_cast<size_t>(size_));
  for (std::string_view piece : pieces()) out.append(piece);
  return out;
}

}  // namespace loomwise
