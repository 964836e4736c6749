// The application menu: the shell's default submenus with the program's own appended,
// a menu bar of it in every window, and what the shell itself does for its default
// items before the program's menu listener hears of the choice.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

#include "shell/gtk_app.h"

namespace loomwise::shell {

// Each call rebuilds the whole menu as the defaults followed by `appended`, so specs appended by
// an earlier call do not accumulate.
Status GtkApp::set_application_menu(const std::vector<SubmenuSpec>& appended) {
  menus_ = default_menu();
  menus_.insert(menus_.end(), appended.begin(), appended.end());
  // Windows that exist already get the menu bar too.
  for (auto& [label, record] : windows_) {
    // The old bar is destroyed first; otherwise a second call would stack two bars in the window.
    if (record.menubar) gtk_widget_destroy(record.menubar);
    record.menubar = build_menubar(label);
    // This expects the window's only child to be a box that holds the bar and the web view.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(record.window));
    gtk_box_pack_start(GTK_BOX(box), record.menubar, FALSE, FALSE, 0);
    // Packing at the start after the view would put the bar below it; moving it to position 0
    // places it above.
    gtk_box_reorder_child(GTK_BOX(box), record.menubar, 0);
    gtk_widget_show_all(record.menubar);
    // The window's size is its web view's (inner) size: grow it by the bar.
    int bar_height = 0, width = 0, height = 0;
    gtk_widget_get_preferred_height(record.menubar, nullptr, &bar_height);
    gtk_window_get_size(GTK_WINDOW(record.window), &width, &height);
    // For example, an 800×600 window with a 28-pixel bar becomes 800×628, so the web view keeps
    // its 600 pixels.
    gtk_window_resize(GTK_WINDOW(record.window), width, height + bar_height);
  }
  return ok_status();
}

// Only one listener is held: a later call replaces the earlier one.
void GtkApp::on_menu_event(std::function<void(const std::string& id)> listener) {
  menu_listener_ = std::move(listener);
}

// The shell's default application menu.
std::vector<SubmenuSpec> GtkApp::default_menu() {
  // Each submenu is its text, whether it is enabled and its items; each item is an id, its text
  // and whether it is enabled, and these ids are the ones default_menu_action acts on.
  return {
      {"File", true, {{"close-window", "Close Window", true}, {"quit", "Quit", true}}},
      {"Edit",
       true,
       {{"undo", "Undo", true},
        {"redo", "Redo", true},
        {"cut", "Cut", true},
        {"copy", "Copy", true},
        {"paste", "Paste", true},
        {"select-all", "Select All", true}}},
      {"View", true, {{"fullscreen", "Toggle Full Screen", true}}},
      {"Window", true, {{"minimize", "Minimize", true}, {"maximize", "Maximize", true}}},
      {"Help", true, {{"about", "About Loomwise", true}}},
  };
}

GtkWidget* GtkApp::build_menubar(const std::string& label) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const SubmenuSpec& sub : menus_) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    gtk_widget_set_sensitive(top, sub.enabled);
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItemSpec& item : sub.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      // Each entry carries its item id and its window's label as strings freed with the widget, so
      // each window's bar acts on its own window.
      g_object_set_data_full(G_OBJECT(entry), "loomwise-id", g_strdup(item.id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(entry), "loomwise-window", g_strdup(label.c_str()), g_free);
      // The application object is passed as raw callback data, so no menu item may outlive it.
      g_signal_connect(entry, "activate", G_CALLBACK(&GtkApp::on_menu_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void GtkApp::on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  // The id and label are copied before the default action runs, since closing a window destroys
  // this item and its data with it.
  std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "loomwise-id"));
  std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "loomwise-window"));
  self->default_menu_action(id, label);
  // The listener hears every chosen id after the shell's own action, including ids of appended
  // items that the shell does nothing for.
  if (self->menu_listener_) self->menu_listener_(id);
}

// What the shell itself does for the items of its default menu.
void GtkApp::default_menu_action(const std::string& id, const std::string& label) {
  WindowRecord* w = find(label);
  // A window that is already gone gets no default action, but the listener is still told.
  if (!w) return;
  static const std::map<std::string, const char*> editing = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  if (auto it = editing.find(id); it != editing.end()) {
    webkit_web_view_execute_editing_command(w->view, it->second);
  } else if (id == "close-window") {
    gtk_widget_destroy(w->window);
  } else if (id == "quit") {
    close_all_windows();
  } else if (id == "fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // The state comes from the window's GDK window; a window not yet realized has none and is made
    // full screen.
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(GTK_WINDOW(w->window));
    else gtk_window_fullscreen(GTK_WINDOW(w->window));
  } else if (id == "minimize") {
    gtk_window_iconify(GTK_WINDOW(w->window));
  } else if (id == "maximize") {
    toggle_maximized(GTK_WINDOW(w->window));
  } else if (id == "about") {
    show_message("About Loomwise", context_.config.product_name + " " + context_.config.version);
  }
}

}  // namespace loomwise::shell
