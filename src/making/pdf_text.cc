#include "making/pdf_text.h"

#include <algorithm>
#include <system_error>

#include "base/process.h"
#include "base/text.h"

namespace loomwise {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PDF_READER_NAME = "loomwise-pdf-text";

// The most text a reading may hand back when no character bound is given; past it the
// document counts as unreadable (some ten thousand pages of dense text).
constexpr size_t UNBOUNDED_TEXT_LIMIT = size_t{64} << 20;

std::string seconds_text(std::chrono::milliseconds time) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  return std::to_string(std::max<long long>(whole, 1));
}

}  // namespace

fs::path pdf_reader_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(PDF_READER_NAME) : exe.parent_path() / PDF_READER_NAME;
}

Result<std::string> extract_pdf_text(std::string_view bytes, const PdfReadLimits& limits,
                                     bool* out_of_time) {
  if (out_of_time) *out_of_time = false;
  // One character more than is wanted: the caller collapses and cuts the text again,
  // and a cut that ends on a space would otherwise lose the character after it.
  const size_t wanted = limits.max_chars == SIZE_MAX ? SIZE_MAX : limits.max_chars + 1;
  const size_t max_output =
      limits.max_chars >= UNBOUNDED_TEXT_LIMIT / 4 ? UNBOUNDED_TEXT_LIMIT : wanted * 4;

  Command reader;
  reader.program = pdf_reader_path().string();
  // The processor-time bound only backs up the wall-clock limit below.
  reader.args = {std::to_string(wanted),
                 seconds_text(limits.time + std::chrono::seconds(1))};
  reader.in = Stdio::Pipe;
  reader.out = Stdio::Pipe;
  reader.err = Stdio::Pipe;
  Result<Output> run = run_command(reader, bytes, limits.time, max_output + 4096);
  if (!run) {
    if (run.error() == "timed out") {
      if (out_of_time) *out_of_time = true;
      return make_error("reading the document took longer than " + seconds_text(limits.time) +
                        " s");
    }
    if (run.error() == "output too large") return make_error("the document's text is too large");
    return make_error("could not start the PDF reader: " + run.error());
  }
  if (run->status == 0) {
    if (!is_valid_utf8(run->out)) return make_error("the PDF reader gave text that is not UTF-8");
    return std::move(run->out);
  }
  std::string_view reason = trim_white_space(run->err);
  reason = reason.substr(0, reason.find('\n'));
  if (run->status == 1 && !reason.empty() && is_valid_utf8(reason)) return make_error(std::string(reason));
  return make_error("the PDF reader failed (exit status " + std::to_string(run->status) + ")");
}

}  // namespace loomwise
