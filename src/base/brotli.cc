/*
 * Decodes one complete Brotli stream held in memory by handing all of the input to the library's
 * streaming decoder at once and draining its output through a fixed 16 KiB buffer until the stream
 * reports its end.
 */
#include "base/brotli.h"

#include <brotli/decode.h>

#include <memory>

namespace loomwise {

std::optional<std::string> brotli_decode(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = compressed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  uint8_t buffer[16384];
  for (;;) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    // Success with input still left over means bytes follow the end of the stream, which counts as
    // damaged data rather than being ignored.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(out) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended before the stream did
  }
}

}  // namespace loomwise
