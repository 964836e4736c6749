// Small, well-formed PDF documents built in memory, for tests and benchmarks. Header
// only, so that the benchmarks (which do not link the test support) can use it too.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace loomwise::testing {

namespace pdf_detail {

// A PDF string literal of UTF-8 text in WinAnsiEncoding: the Latin-1 letters are kept,
// other characters become "?".
inline std::string literal(std::string_view utf8) {
  std::string out = "(";
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned code = c;
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) {
      code = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0) {
      code = '?';
      len = c >= 0xF0 ? 4 : 3;
    }
    i += len;
    if (code > 0xFF || (code >= 0x80 && code < 0xA0)) code = '?';
    if (code == '(' || code == ')' || code == '\\') out += '\\';
    out += static_cast<char>(code);
  }
  return out + ")";
}

// Numbers the objects and writes the cross-reference table that readers need.
inline std::string assemble(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

inline std::string stream(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

}  // namespace pdf_detail

// A document with one page per element of `pages`, each page showing its lines top to
// bottom in Courier 10 pt (keep lines under 90 characters and pages under 55 lines).
inline std::string make_text_pdf(const std::vector<std::vector<std::string>>& pages) {
  using namespace pdf_detail;
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page.
  std::vector<std::string> objects(3);
  std::string kids;
  for (size_t p = 0; p < pages.size(); ++p) {
    size_t page_id = 4 + 2 * p;
    kids += std::to_string(page_id) + " 0 R ";
    std::string content = "BT /F1 10 Tf 12 TL 40 760 Td\n";
    for (const std::string& line : pages[p]) content += literal(line) + " Tj T*\n";
    content += "ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                      "<< /F1 3 0 R >> >> /Contents " + std::to_string(page_id + 1) + " 0 R >>");
    objects.push_back(stream("", content));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>";
  return assemble(objects);
}

// A document whose pages are `text_pages` (as make_text_pdf lays them out) followed by
// one slow page: its content is one small Flate stream of 1 MiB of no-op operators
// ("q Q"), listed `mib` times, so that a file of a few KiB holds `mib` MiB of content
// that a reader must go through (2,048 take a PDF reader a minute or more).
inline std::string make_slow_pdf(const std::vector<std::vector<std::string>>& text_pages,
                                 size_t mib = 2048) {
  using namespace pdf_detail;
  std::string ops;
  for (size_t i = 0; i < (size_t{1} << 18); ++i) ops += "q Q\n";
  uLongf packed_size = compressBound(static_cast<uLong>(ops.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(ops.data()), static_cast<uLong>(ops.size()), 9);
  packed.resize(packed_size);

  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", ""};
  std::string kids;
  for (const auto& lines : text_pages) {
    const size_t page_id = objects.size() + 1;
    kids += std::to_string(page_id) + " 0 R ";
    std::string content = "BT /F1 10 Tf 12 TL 40 760 Td\n";
    for (const std::string& line : lines) content += literal(line) + " Tj T*\n";
    content += "ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                      "<< /F1 3 0 R >> >> /Contents " + std::to_string(page_id + 1) + " 0 R >>");
    objects.push_back(stream("", content));
  }
  const size_t slow_id = objects.size() + 1;
  kids += std::to_string(slow_id) + " 0 R ";
  std::string contents;
  for (size_t i = 0; i < mib; ++i) contents += std::to_string(slow_id + 1) + " 0 R ";
  objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [" + contents + "] >>");
  objects.push_back(stream("/Filter /FlateDecode", packed));
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(text_pages.size() + 1) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>";
  return assemble(objects);
}

// A document whose one page holds only an image (a scan): no text layer at all.
inline std::string make_image_only_pdf() {
  using namespace pdf_detail;
  std::string pixels(64 * 64, '\x80');
  return assemble({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 4 0 R "
      ">> >> /Contents 5 0 R >>",
      stream("/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray "
             "/BitsPerComponent 8",
             pixels),
      stream("", "q 300 0 0 300 150 300 cm /Im1 Do Q"),
  });
}

// Lays `text` out as pages of lines of at most `width` characters (cut between words
// where it can), ready for make_text_pdf.
inline std::vector<std::vector<std::string>> pages_of(std::string_view text, size_t width = 80,
                                                      size_t lines_per_page = 50) {
  std::vector<std::vector<std::string>> pages(1);
  std::string line;
  auto flush = [&] {
    if (pages.back().size() == lines_per_page) pages.emplace_back();
    pages.back().push_back(line);
    line.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    if (!line.empty() && line.size() + 1 + word.size() > width) flush();
    if (!line.empty()) line += ' ';
    line += word;
    pos = end + 1;
  }
  if (!line.empty()) flush();
  return pages;
}

}  // namespace loomwise::testing
