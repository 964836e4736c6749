/*
 * File reading, atomic writing and path checks built on POSIX calls. Reads end in read_fd or
 * read_fd_up_to; the latter checks the file type and a byte bound on the descriptor already open,
 * so the checks apply to exactly what was opened. Writes create an exclusive temporary named with
 * the writer's pid, then fill, fsync and rename it in finish_atomic_write.
 * remove_stale_temporaries parses those names back with temporary_name_pid and deletes only the
 * files whose writer may_own_temporary rules out. Confinement is judged on the resolved descriptor
 * (open_within) or by the kernel (open_beneath).
 */
#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "base/proc.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace loomwise {

std::string errno_text(int err) { return std::strerror(err); }

namespace {

// Reads the whole of an open descriptor and closes it; none for -1.
std::optional<std::string> read_fd(int fd, bool regular_only) {
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  // When fstat fails, the file counts as not regular: regular_only then refuses it, and otherwise
  // it is read without reserving space first.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular_only && !regular) {
    ::close(fd);
    return std::nullopt;
  }
  if (regular && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error closes the descriptor and drops
    // what was read.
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

// The whole of an open regular file of at most `limit` bytes; none for -1, for any
// other kind of file, on a read error and for a larger file, which sets *too_large.
std::optional<std::string> read_fd_up_to(UniqueFd fd, size_t limit, bool* too_large) {
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The size is looked at first so that a huge file is refused without a read; the
  // reads stop past the bound all the same, for a file that grows meanwhile.
  auto refuse = [&] {
    if (too_large) *too_large = true;
    return std::nullopt;
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return refuse();
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (data.size() <= limit) {
    // Each read asks for at most limit + 1 minus what is held, so the total stops one byte past
    // the bound: with a limit of 10 and 10 bytes held, one more byte is asked for, and getting it
    // shows the file is too large.
    ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (data.size() > limit) return refuse();
  return data;
}

std::optional<std::string> read_open_file(const fs::path& path, bool regular_only) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  return read_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0)),
                 regular_only);
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) { return read_open_file(path, false); }

std::optional<std::string> read_regular_file(const fs::path& path) { return read_open_file(path, true); }

std::optional<std::string> read_regular_file_up_to(const fs::path& path, size_t limit) {
  // O_NONBLOCK keeps a FIFO from stalling the open, and O_NOCTTY keeps a terminal from becoming
  // the controlling one; read_fd_up_to then refuses both as not regular.
  return read_fd_up_to(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), limit,
                       nullptr);
}

std::optional<fs::path> resolved_path(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  fs::path out(real);
  std::free(real);
  return out;
}

bool resolves_in_place(const fs::path& path, const fs::path& base) {
  const fs::path below = path.lexically_normal().lexically_relative(base.lexically_normal());
  // A path outside the base gives a relative path that starts with "..": /x against /a gives ../x.
  // An empty result means no relative path exists, as when one path is absolute and the other is
  // not.
  if (below.empty() || *below.begin() == "..") return false;
  std::optional<fs::path> real_base = resolved_path(base);
  std::optional<fs::path> real = resolved_path(path);
  if (!real_base || !real) return false;
  fs::path expected = (*real_base / below).lexically_normal();
  // For a path equal to the base, below is ".", and normalising gives a trailing separator that
  // realpath never returns, so that empty last part is dropped before the compare.
  if (!expected.has_filename() && expected.has_parent_path()) expected = expected.parent_path();
  return *real == expected;
}

int open_within(const fs::path& path, const fs::path& real_root, fs::path* real) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  // What the descriptor names now, every link resolved by the kernel at the open.
  char where[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not end the text with a null and cuts it short silently, so a length that fills
  // the buffer counts as a failure.
  ssize_t n = ::readlink(self.c_str(), where, sizeof where);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof where ||
      !lies_within(fs::path(std::string(where, static_cast<size_t>(n))), real_root)) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  if (real) *real = fs::path(std::string(where, static_cast<size_t>(n)));
  return fd;
}

std::optional<std::string> read_regular_file_within_up_to(const fs::path& path, const fs::path& real_root,
                                                          size_t limit, bool* too_large) {
  return read_fd_up_to(UniqueFd(open_within(path, real_root)), limit, too_large);
}

bool lies_within(const fs::path& path, const fs::path& root) {
  // Each component of the root must match the path's in turn, and the path may go on after them:
  // /home/u/a lies within /home/u, but /home/user does not, since "user" differs from "u".
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

bool only_this_user_can_change(const fs::path& path) {
  if (!path.is_absolute()) return false;
  const uid_t self = ::geteuid();
  bool innermost = true;
  // Walks up from the path to "/", whose parent_path is itself, and ends there with true.
  for (fs::path part = path;; part = part.parent_path()) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) return false;
    if (st.st_uid != self && st.st_uid != 0) return false;
    // The sticky bit excuses group or other write access only on the folders above, never on the
    // innermost part itself.
    bool shared_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && !innermost;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !shared_folder) return false;
    innermost = false;
    if (part == part.parent_path()) return true;
  }
}

std::optional<pid_t> temporary_name_pid(std::string_view name, std::string_view marker) {
  size_t pos = name.size();
  size_t serial_end = pos;
  while (pos > 0 && is_ascii_digit(name[pos - 1])) --pos;
  if (pos == serial_end || serial_end - pos > 10 || pos == 0 || name[pos - 1] != '-') return std::nullopt;
  const size_t pid_end = --pos;
  while (pos > 0 && is_ascii_digit(name[pos - 1])) --pos;
  const size_t pid_start = pos;
  if (pid_start == pid_end || pid_end - pid_start > 9 || name[pid_start] == '0') return std::nullopt;
  if (pid_start < marker.size() + 1 || name.substr(pid_start - marker.size(), marker.size()) != marker)
    return std::nullopt;
  pid_t pid = 0;
  // At most nine digits, so the value fits a 32-bit pid_t and the parse is left unchecked.
  std::from_chars(name.data() + pid_start, name.data() + pid_end, pid);
  return pid;
}

bool may_own_temporary(pid_t pid, const timespec& changed) {
  if (pid <= 0) return false;
  // Signal 0 only probes; EPERM means the process exists under another user, so only ESRCH counts
  // as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // The start is known to whole seconds only (the boot time is), so a process counts as
  // started after the change only when it began more than two seconds after it.
  std::optional<std::time_t> started = process_started_at(pid);
  // With the file changed at second 100, a process started at 102 is kept as a possible writer,
  // and one started at 103 is not.
  if (started && *started > static_cast<long long>(changed.tv_sec) + 2) return false;
  return true;
}

size_t remove_stale_temporaries(const fs::path& dir, const std::function<bool(std::string_view)>& is_target) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    std::optional<pid_t> pid = temporary_name_pid(name, ".tmp-");
    // The pid and serial are digits, so the last ".tmp-" is the one create_temporary added.
    if (!pid || !is_target(std::string_view(name).substr(0, name.rfind(".tmp-")))) continue;
    struct stat st {};
    // lstat, so a link is never followed or removed, and files of other users are left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (may_own_temporary(*pid, st.st_mtim)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

size_t remove_stale_temporaries(const fs::path& dir, std::initializer_list<std::string_view> targets) {
  return remove_stale_temporaries(dir, [targets](std::string_view target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  });
}

size_t remove_stale_temporaries(const fs::path& dir, std::string_view target) {
  return remove_stale_temporaries(dir, {target});
}

int create_temporary(const fs::path& target, unsigned mode, fs::path& temp) {
  // Each thread has its own generator, seeded once, so concurrent writers share no state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temp = target;
    // The serial is below 10^9, at most nine digits, within the ten that temporary_name_pid
    // accepts.
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // O_EXCL makes a name clash fail with EEXIST, which tries a new serial, up to 16 times; any
    // other error stops at once and leaves errno for the caller.
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

namespace {

// Writes `data` to the new temporary `fd`, flushes it to disk and closes it, then renames
// it over the target with `rename`; the temporary is removed (`remove`) on any failure.
Status finish_atomic_write(int fd, unsigned mode, std::string_view data, const std::function<int()>& rename,
                           const std::function<void()>& remove) {
  ::fchmod(fd, mode);  // the umask may have narrowed or the caller asked for less
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      remove();
      return make_error(errno_text(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data reaches disk before the rename makes it visible. A close error counts only when fsync
  // succeeded, so the first error's text is the one reported.
  int rc = ::fsync(fd);
  int err = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    remove();
    return make_error(errno_text(err));
  }
  if (rename() != 0) {
    int err = errno;
    remove();
    return make_error(errno_text(err));
  }
  return ok_status();
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path temp;
  int fd = create_temporary(path, mode, temp);
  if (fd < 0) return make_error(errno_text(errno));
  return finish_atomic_write(
      fd, mode, data, [&] { return ::rename(temp.c_str(), path.c_str()); }, [&] { ::unlink(temp.c_str()); });
}

Status write_file_atomic_at(int dirfd, std::string_view name, std::string_view data, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string target(name);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
    // O_NOFOLLOW refuses a link planted under the temporary's name, beside O_EXCL refusing any
    // existing name.
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return make_error(errno_text(errno));
  return finish_atomic_write(
      fd, mode, data, [&] { return ::renameat(dirfd, temp.c_str(), dirfd, target.c_str()); },
      [&] { ::unlinkat(dirfd, temp.c_str(), 0); });
}

int open_beneath(int dirfd, const fs::path& relative, int flags, bool no_links) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_NO_MAGICLINKS also refuses links of the /proc/self/fd kind anywhere on the way.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_links ? RESOLVE_NO_SYMLINKS : 0);
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EAGAIN) continue;  // a rename elsewhere meanwhile: asked again
    return static_cast<int>(fd);
  }
}

std::optional<std::string> read_regular_file_beneath_up_to(int dirfd, const fs::path& relative, size_t limit,
                                                          bool* too_large) {
  return read_fd_up_to(UniqueFd(open_beneath(dirfd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY)), limit, too_large);
}

}  // namespace loomwise
