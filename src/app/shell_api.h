// What start-up needs of the desktop shell beyond the AppHandle: resource paths, the
// application menu and the shell's own origin. Implemented on GTK in src/shell/.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/navigation.h"
#include "base/app_handle.h"

namespace loomwise {

struct MenuItemSpec {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct SubmenuSpec {
  std::string text;
  bool enabled = true;
  std::vector<MenuItemSpec> items;
};

enum class WindowEvent { Destroyed, Other };
enum class RunEvent { Ready, Exit, Other };

class ShellApp : public AppHandle {
 public:
  // The directory that holds the program's executable and its shipped resources.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The user's home folder.
  virtual std::optional<std::filesystem::path> home_dir() const = 0;
  // The address of an embedded page of the shell's own origin ("index.html").
  virtual std::string app_url(const std::string& page) const = 0;
  virtual ShellOrigin origin() const = 0;
  // Installs the shell's default application menu with `appended` submenus at its end.
  // The error of the first menu operation that failed.
  virtual Status set_application_menu(const std::vector<SubmenuSpec>& appended) = 0;
  // The listener of menu choices; it is given the chosen item's id.
  virtual void on_menu_event(std::function<void(const std::string& id)> listener) = 0;
};

}  // namespace loomwise
