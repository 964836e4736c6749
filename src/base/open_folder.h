// A folder opened once. Every step of a job on a folder that someone else may change
// meanwhile (a project, which the agent and the designer write) works from the one
// descriptor opened at its start: the files below it are opened beneath it, child
// processes start in it, so a folder that is swapped for a link afterwards, or a link
// inside it that leads out, is never followed to another place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace loomwise {

class OpenFolder {
 public:
  // Opens the folder `path` names, itself never a link (O_NOFOLLOW): the error is of
  // the kind Refused ("is a link") for a link, else the system's text (no such folder,
  // not a folder). The folders above it are taken as they resolve.
  static Result<OpenFolder> open(const std::filesystem::path& path);

  OpenFolder(OpenFolder&&) noexcept = default;
  OpenFolder& operator=(OpenFolder&&) noexcept = default;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // The descriptor (O_DIRECTORY, close-on-exec), open as long as this object lives.
  int fd() const { return fd_.get(); }
  // The path it was opened by, for messages and for programs that can only be given a
  // path (the engine); what it names now may be another folder.
  const std::filesystem::path& path() const { return path_; }
  // True while `path()` still names this very folder, itself no link.
  bool still_at_its_path() const;

 private:
  OpenFolder(UniqueFd fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace loomwise
