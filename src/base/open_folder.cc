/*
 * Opens a folder without following a link at its own name, and keeps its device and inode to tell
 * later whether the path still names it.
 */
#include "base/open_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace loomwise {

namespace {

constexpr std::string_view LINK_ERROR = "is a link";

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved before lstat, which may overwrite errno, so the text reports the open's failure.
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return make_error(std::string(LINK_ERROR), ErrorKind::Refused);
    return make_error(errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_error(errno_text(errno));
  return OpenFolder(std::move(fd), path, st.st_dev, st.st_ino);
}

bool OpenFolder::still_at_its_path() const {
  struct stat st {};
  // A swapped folder or link gives another device and inode pair, so it fails here.
  return ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace loomwise
