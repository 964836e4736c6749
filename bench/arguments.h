// The numbers a benchmark takes on its command line. Each is read whole; one that is
// not a number in its range ends the benchmark with its usage line, so that a typo
// never runs a benchmark with some other figure than the one asked for.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace loomwise::bench {

// argv[index] as a finite number of at least `least`, or `fallback` when the argument
// is not given. On anything else prints `usage` and exits with status 2.
inline double number_argument(int argc, char** argv, int index, double fallback, double least,
                              const char* usage) {
  if (index >= argc) return fallback;
  const char* text = argv[index];
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < least) {
    std::fprintf(stderr, "not a number of at least %g: \"%s\"\nusage: %s\n", least, text, usage);
    std::exit(2);
  }
  return value;
}

// The same for a whole number.
inline long whole_argument(int argc, char** argv, int index, long fallback, long least, const char* usage) {
  const double value = number_argument(argc, argv, index, static_cast<double>(fallback), static_cast<double>(least), usage);
  if (value != std::floor(value) || value > 1e15) {
    std::fprintf(stderr, "not a whole number: \"%s\"\nusage: %s\n", argv[index], usage);
    std::exit(2);
  }
  return static_cast<long>(value);
}

}  // namespace loomwise::bench
