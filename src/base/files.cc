#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "base/unique_fd.h"

namespace loomwise {

std::string errno_text(int err) { return std::strerror(err); }

namespace {

std::optional<std::string> read_open_file(const fs::path& path, bool regular_only) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular_only && !regular) {
    ::close(fd);
    return std::nullopt;
  }
  if (regular && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) { return read_open_file(path, false); }

std::optional<std::string> read_regular_file(const fs::path& path) { return read_open_file(path, true); }

std::optional<std::string> read_regular_file_up_to(const fs::path& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The size is looked at first so that a huge file is refused without a read; the
  // reads stop past the bound all the same, for a file that grows meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit)
    return std::nullopt;
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (data.size() <= limit) {
    ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (data.size() > limit) return std::nullopt;
  return data;
}

bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return make_error(errno_text(errno));
  ::fchmod(fd, mode);  // the umask may have narrowed or the caller asked for less
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return make_error(errno_text(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  int rc = ::fsync(fd);
  int err = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    ::unlink(temp.c_str());
    return make_error(errno_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error(errno_text(err));
  }
  return ok_status();
}

}  // namespace loomwise
