#include "making/pdf_text.h"

#include <algorithm>
#include <system_error>

#include "base/no_destructor.h"
#include "base/proc.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread_annotations.h"

namespace loomwise {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PDF_READER_NAME = "loomwise-pdf-text";

// The reader's exit statuses: the text is on standard output; the document is refused
// (one line on standard error says why); the reader could not do its own work (the same).
constexpr int READER_READ = 0;
constexpr int READER_REFUSED = 1;
constexpr int READER_FAILED = 2;

// The most text a reading may hand back when no character bound is given; past it the
// document counts as unreadable (some ten thousand pages of dense text).
constexpr size_t UNBOUNDED_TEXT_LIMIT = size_t{64} << 20;

std::string seconds_text(std::chrono::milliseconds time) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  return std::to_string(std::max<long long>(whole, 1));
}

Mutex READER_MUTEX;
NoDestructor<std::optional<fs::path>> READER_OVERRIDE GUARDED_BY(READER_MUTEX);

}  // namespace

void override_pdf_reader_path(std::optional<fs::path> path) {
  MutexLock lock(READER_MUTEX);
  *READER_OVERRIDE = std::move(path);
}

fs::path pdf_reader_path() {
  {
    MutexLock lock(READER_MUTEX);
    if (*READER_OVERRIDE) return **READER_OVERRIDE;
  }
  std::optional<fs::path> dir = own_executable_dir();
  return dir ? *dir / PDF_READER_NAME : fs::path(PDF_READER_NAME);
}

Result<std::string> extract_pdf_text(std::string_view bytes, const PdfReadLimits& limits,
                                     PdfReadFailure* failure) {
  PdfReadFailure ignored = PdfReadFailure::None;
  PdfReadFailure& why = failure ? *failure : ignored;
  why = PdfReadFailure::None;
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
    if (run.error_kind() == ErrorKind::TimeLimit) {
      why = PdfReadFailure::OutOfTime;
      return make_error("reading the document took longer than " + seconds_text(limits.time) +
                        " s");
    }
    if (run.error_kind() == ErrorKind::OutputBound) {
      why = PdfReadFailure::Refused;
      return make_error("the document's text is too large");
    }
    why = PdfReadFailure::ReaderFailed;
    return make_error("could not start the PDF reader: " + run.error());
  }
  std::string_view reason = trim_white_space(run->err);
  reason = reason.substr(0, reason.find('\n'));
  const bool said = !reason.empty() && is_valid_utf8(reason);
  switch (run->status) {
    case READER_READ:
      if (is_valid_utf8(run->out)) return std::move(run->out);
      why = PdfReadFailure::ReaderFailed;
      return make_error("the PDF reader gave text that is not UTF-8");
    case READER_REFUSED:
      // The reader's verdict on the document, which it gives with its reason.
      if (said) {
        why = PdfReadFailure::Refused;
        return make_error(std::string(reason));
      }
      break;
    case READER_FAILED:
      if (said) {
        why = PdfReadFailure::ReaderFailed;
        return make_error("the PDF reader failed: " + std::string(reason));
      }
      break;
  }
  // Any other end (a signal, a status of no meaning here) is the reader's, not the
  // document's.
  why = PdfReadFailure::ReaderFailed;
  return make_error("the PDF reader failed (exit status " + std::to_string(run->status) + ")");
}

}  // namespace loomwise
