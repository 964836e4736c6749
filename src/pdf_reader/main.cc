// loomwise-pdf-text: the PDF reader. The program runs it once per document (see
// making/pdf_text.h), so that a slow, huge or hostile document costs only this process:
// it is ended at a time limit, its memory is bounded, and a fault of the PDF parser ends
// it rather than the program.
//
// Usage: loomwise-pdf-text MAX_CHARS CPU_SECONDS
// Reads the document's bytes from standard input. On success (exit 0) standard output
// holds the text of the pages in reading order, white space collapsed (runs of Unicode
// white space become one space, none at either end), at most MAX_CHARS characters:
// pages are read only until that many characters are in hand. When the document is
// refused (exit 1: not a readable PDF, locked, beyond the memory bound) standard error
// holds one line, the reason; when the reader cannot do its own work (exit 2: wrong
// arguments, the program gone, the text not written) it holds the same. The program
// caches a refused document's empty text, but reads a document again after a failure of
// the reader's own. CPU_SECONDS bounds the processor time as a backstop for the
// caller's own wall-clock limit; the reader also ends with its parent.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOOMWISE_PDF_READER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOOMWISE_PDF_READER_SANITIZED 1
#endif
#endif

namespace {

// The address space a document may take. Poppler holds the document, its decoded
// objects and one page's text; a real document stays far below this.
constexpr rlim_t ADDRESS_SPACE_LIMIT = rlim_t{1} << 30;

void ignore_poppler_message(const std::string&, void*) {}

constexpr int REFUSED = 1;
constexpr int FAILED = 2;

// Writes the reason's line and gives `status`: REFUSED for the document's fault, FAILED
// for the reader's own.
int fail(std::string_view reason, int status = REFUSED) {
  std::string line(reason);
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

void set_limit(int resource, rlim_t value) {
  rlimit limit{value, value};
  (void)::setrlimit(resource, &limit);
}

// Characters (scalar values) of valid UTF-8 text: every byte that is no continuation byte.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool parse_count(const char* text, unsigned long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

std::string read_stdin() {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long max_chars = 0, cpu_seconds = 0;
  if (argc != 3 || !parse_count(argv[1], max_chars) || !parse_count(argv[2], cpu_seconds))
    return fail("usage: loomwise-pdf-text MAX_CHARS CPU_SECONDS", FAILED);

  // Ends with the program, also when the program itself is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return fail("the program has gone", FAILED);
  set_limit(RLIMIT_CPU, static_cast<rlim_t>(cpu_seconds));
  set_limit(RLIMIT_CORE, 0);  // a parser fault leaves no core file behind
#ifndef LOOMWISE_PDF_READER_SANITIZED
  // AddressSanitizer and ThreadSanitizer reserve terabytes of shadow memory at start
  // and map more as the program runs, so their builds run without this bound.
  set_limit(RLIMIT_AS, ADDRESS_SPACE_LIMIT);
#endif

  // Poppler writes its syntax warnings and errors to standard error unless it is given
  // a handler; the program reports failures in its own words.
  poppler::set_debug_error_function(ignore_poppler_message, nullptr);

  const std::string bytes = read_stdin();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return fail("the document is too large");
  try {
    // The raw-data loader reads the bytes in place; they outlive the document here.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return fail("not a readable PDF document");
    if (doc->is_locked()) return fail("the document is protected by a password");
    std::string text;
    size_t chars = 0;
    const int pages = doc->pages();
    for (int i = 0; i < pages && chars < max_chars; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      // Poppler's UTF-8 is well formed; made sure of, since the program cuts it.
      std::string piece = loomwise::collapse_white_space(
          loomwise::utf8_lossy(std::string_view(utf8.data(), utf8.size())));
      if (piece.empty()) continue;
      if (!text.empty()) {
        text += ' ';
        ++chars;
      }
      text += piece;
      chars += char_count(piece);
    }
    std::string_view taken = loomwise::take_chars(text, static_cast<size_t>(
        std::min<unsigned long long>(max_chars, SIZE_MAX)));
    for (size_t done = 0; done < taken.size();) {
      ssize_t n = ::write(STDOUT_FILENO, taken.data() + done, taken.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("could not write the text", FAILED);
      done += static_cast<size_t>(n);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return fail("the document needs more memory than a document may take");
  } catch (const std::exception& e) {
    return fail(std::string("PDF reading failed: ") + e.what());
  }
}
