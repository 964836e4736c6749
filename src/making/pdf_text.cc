#include "making/pdf_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace loomwise {

namespace {

void ignore_poppler_message(const std::string&, void*) {}

// Poppler writes its syntax warnings and errors to standard error unless it is given a
// handler; the caller decides what to report, so they are dropped.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
}

// Poppler shares process-wide state between documents (colour profiles among it) that
// is not safe to use from two threads at once, so one document is read at a time.
std::mutex POPPLER_MUTEX;

}  // namespace

Result<std::string> extract_pdf_text(std::string_view bytes) {
  silence_poppler();
  std::lock_guard<std::mutex> lock(POPPLER_MUTEX);
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return make_error("the document is too large");
  try {
    // The raw-data loader reads the bytes in place; they outlive the document here.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return make_error("not a readable PDF document");
    if (doc->is_locked()) return make_error("the document is protected by a password");
    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      if (!text.empty()) text += '\n';
      text.append(utf8.data(), utf8.size());
    }
    // Poppler's UTF-8 is well formed; made sure of, since callers cache and cut it.
    return utf8_lossy(text);
  } catch (const std::exception& e) {
    return make_error(std::string("PDF reading failed: ") + e.what());
  }
}

}  // namespace loomwise
