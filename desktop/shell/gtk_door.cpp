/*
 * Shows the page in a WebKit view inside a GTK window and ties both to the shell. The page and its
 * files come through the velmora scheme; its calls arrive as script messages, go to the shell, and
 * are answered by script run in the view. Window work asked for by other threads is posted to the
 * GLib main loop, so what those threads touch directly is the closed flag and the locked exit
 * code. run_window needs its order: GTK first, then the door attached, built and loaded, then
 * set-up, then the loop, which runs until a quit is posted.
 */
#include "desktop/shell/gtk_door.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "desktop/base/error.h"
#include "desktop/base/log.h"
#include "desktop/shell/invoke_reader.h"

namespace velmora::shell {
namespace {

constexpr const char* kScheme = "velmora";
constexpr std::string_view kOrigin = "velmora://app";

// Runs a posted task on the GLib main loop.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
// GLib calls this when the source goes away, whether or not the task ran, so the heap copy made in
// post is freed exactly once.
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The page's open and save dialogs as the desktop's own native dialogs.
class NativeDialogs : public Dialogs {
 public:
  explicit NativeDialogs(GtkWindow* parent) : parent_(parent) {}
  void show(const DialogRequest& request, DialogDone done) override;

 private:
  GtkWindow* parent_;
};

// What one open dialog needs until it is answered. Made in show and deleted in on_dialog_response,
// which also drops the chooser's reference.
struct DialogRun {
  GtkFileChooserNative* chooser;
  bool multiple;
  DialogDone done;
};

// Turns the response into the page's answer: null when cancelled, an array of paths for a multiple
// choice, otherwise one path as a string.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  nlohmann::json answer;  // null: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<char*>(f->data));
      // The list and each name in it belong to the caller; the JSON array has taken its own copy
      // of the name by now.
      g_free(f->data);
    }
    g_slist_free(files);
    if (run->multiple) {
      // Stays an array even for a single file, so the shape of the answer follows the request and
      // not the number of files picked.
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths[0];
    }
  }
  run->done(answer);
  g_object_unref(run->chooser);
  delete run;
}

// Returns at once; the answer comes later through on_dialog_response. Until then the chooser is
// kept alive by the reference that DialogRun holds.
void NativeDialogs::show(const DialogRequest& request, DialogDone done) {
  GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = request.title.empty() ? nullptr : request.title.c_str();
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title, parent_, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // GTK does not allow a multiple choice in a save dialog, so save wins over multiple. DialogRun
  // gets the same condition, which keeps the answer a single string for a save.
  gtk_file_chooser_set_select_multiple(fc, request.multiple && !request.save);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without their dot: "png" becomes the pattern "*.png".
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  if (!request.default_path.empty()) {
    if (request.save) {
      // A save path is split into folder and suggested name, since the file need not exist yet:
      // "/home/a/b.txt" gives the folder "/home/a" and the name "b.txt". A path with no slash is a
      // name alone and leaves the folder to GTK.
      auto slash = request.default_path.rfind('/');
      if (slash == std::string::npos) {
        gtk_file_chooser_set_current_name(fc, request.default_path.c_str());
      } else {
        gtk_file_chooser_set_current_folder(fc, request.default_path.substr(0, slash).c_str());
        gtk_file_chooser_set_current_name(fc, request.default_path.substr(slash + 1).c_str());
      }
    } else {
      // For opening, the default path is taken whole as the folder to start in.
      gtk_file_chooser_set_current_folder(fc, request.default_path.c_str());
    }
  }
  auto* run = new DialogRun{chooser, request.multiple && !request.save, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), run);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

class GtkDoor : public Door {
 public:
  GtkDoor(Shell& shell, const main::Context& context) : shell_(shell), context_(context) {}

  // May be called from any thread: the task is moved to the heap and run once by the main loop,
  // never inside this call. The priority is that of ordinary events, so a busy window does not
  // hold tasks back as it would plain idle work.
  void post(std::function<void()> task) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
  }

  // Success means the script was queued, not that the page received it; a window closed in between
  // drops the message silently.
  std::expected<void, std::string> broadcast(const std::string& message) override {
    if (closed_) return std::unexpected("the window is closed");
    // The message is encoded once more as a JSON string, so {"a":1} reaches the receiver as the
    // text "{\"a\":1}" and its quotes cannot end the script's argument. The test before the call
    // makes it do nothing while the page has not yet defined its receiver.
    std::string script = "window.__velmoraShellReceive && window.__velmoraShellReceive(" +
                         json_text(nlohmann::json(message)) + ")";
    post([this, script = std::move(script)] {
      // Checked again here because the window may have been destroyed after the task was posted,
      // and view_ is then null.
      if (view_ && !closed_) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
    return {};
  }

  // The first code given is kept. When the shell quits with 3 and the window's destruction then
  // calls quit(0), the exit code stays 3.
  void quit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    // Posted because gtk_main_quit must run on the loop's thread and needs a running loop; a quit
    // during set-up waits here and takes effect once gtk_main starts.
    post([] { gtk_main_quit(); });
  }

  int exit_code() {
    std::lock_guard lock(mutex_);
    // 0 when the loop ended with no code set.
    return exit_code_.value_or(0);
  }

  void build();
  // The page has to begin with a slash, or the address would fail the own-page checks in
  // on_message and on_decide.
  void load() { webkit_web_view_load_uri(view_, (std::string(kOrigin) + std::string(context_.window.page)).c_str()); }
  void watch_test_input();

 private:
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer self);
  void set_icon();
  void answer(commands::Reply& reply);

  Shell& shell_;
  // Held by reference, so the context must outlive the door. It must also stay declared above the
  // two caches, whose initialisers read it.
  const main::Context& context_;
  AssetCache front_end_cache_{*context_.front_end};
  AssetCache shell_cache_{*context_.shell_files};
  // Not cleared when the window is destroyed; test closed_ before using it.
  GtkWidget* window_ = nullptr;
  // Used on the main loop only, and null once the window is destroyed.
  WebKitWebView* view_ = nullptr;
  // The shell holds a plain pointer to this object, so it has to live as long as the shell may ask
  // for a dialog. Empty in test runs.
  std::unique_ptr<NativeDialogs> dialogs_;
  // Atomic because broadcast reads it on the caller's thread while on_destroy sets it on the main
  // loop.
  std::atomic<bool> closed_{false};
  // Guards exit_code_, which quit may set from any thread.
  std::mutex mutex_;
  std::optional<int> exit_code_;
  // Drags: whether the files of the current drag were announced, and
  // whether the data asked for is the drop's.
  bool drag_entered_ = false;
  bool drag_dropping_ = false;
  // The pending drag-leave timer, or 0 for none. It must go back to 0 whenever the timer fires or
  // is removed, since removing a source that no longer exists is an error in GLib.
  guint drag_leave_source_ = 0;
};

// Atoms are interned, so equal names have equal pointers and comparing the pointers is enough.
bool uri_list_offered(GdkDragContext* drag) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(drag); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// Builds the view and the window around it, but loads nothing. The scheme must be registered
// before load asks for the first address.
void GtkDoor::build() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Lets the page count as a secure context although its scheme is not https.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening. The detail after "::" must match the name registered on the next line.
  g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "velmora");
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide), this);
  // Handlers connected here run before WebKit's own class handlers, and a TRUE from motion or drop
  // ends the emission, which keeps file drags away from WebKit. A drag without files gets FALSE
  // and goes on to WebKit.
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  const auto& w = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(w.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  set_icon();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  // Test runs have nobody to answer a native dialog; their answers come from the "dialog" lines of
  // the standard input.
  if (!shell_.test()) {
    dialogs_ = std::make_unique<NativeDialogs>(GTK_WINDOW(window_));
    shell_.set_dialogs(dialogs_.get());
  }
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// A missing or unreadable icon costs only a warning; the window works without it.
void GtkDoor::set_icon() {
  const AssetEntry* entry = context_.shell_files->find("/icon.png");
  auto png = entry ? decompress(*entry) : std::nullopt;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The close is part of the test: it ends the decoding, and an image cut short is reported only
  // there.
  bool ok = png && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (ok) {
    gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    logging::warn(logging::targets::shell,
                  fmt::format("failed to load the default window icon from the application icon resource: {}",
                              error ? error->message : "the icon is missing"));
    // A loader must be closed before its last reference goes. With no image nothing has closed it
    // yet; a failed write or the close above already has.
    if (!png) gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

void GtkDoor::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto& door = *static_cast<GtkDoor*>(self);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // Unpacked once and kept: a scheme's answer reaches the page as it is, so
  // it never takes the stored brotli bytes.
  std::optional<AssetCache::File> file;
  if (path == kBridgePath) {
    file = door.shell_cache_.exact("/bridge.js", false);
  } else if (!path.starts_with("/__shell/")) {
    file = door.front_end_cache_.front_end(path, false);
  }
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body, so the answer does not depend on the file once this returns.
  GBytes* bytes = g_bytes_new(file->body.data(), file->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
  std::string content_type(file->content_type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy governs a document, so it goes with HTML answers only.
  if (file->html) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(door.context_.content_security_policy).c_str());
  }
  // The response takes over the headers, which is why they are not freed below with the others.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The way in for the page's calls. A call may be answered long after this returns: its id travels
// in the reply and lets the page match the result to the call.
void GtkDoor::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto& door = *static_cast<GtkDoor*>(self);
  // Only our own page speaks to the shell.
  const char* uri = webkit_web_view_get_uri(door.view_);
  if (!uri || !std::string_view(uri).starts_with(std::string(kOrigin) + "/")) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto call = read_invoke(text);
  g_free(text);
  if (!call) {
    logging::debug(logging::targets::shell, "a call from the page could not be read",
                   {logging::display("error", call.error())});
    // Without a readable call there is no id to answer, so the page hears nothing.
    return;
  }
  commands::Reply reply([&door, id = call->id](bool ok, std::string json) {
    door.broadcast(result_message(id, ok, json));
  });
  // A refused call was read far enough to have an id, so it gets a failed answer and never reaches
  // the shell.
  if (call->refusal) {
    reply.fail(*call->refusal);
  } else {
    door.shell_.handle_call(std::move(call->cmd), std::move(call->payload), std::move(reply));
  }
}

// Decides what each navigation does; TRUE means the decision is made here. A plain click on an
// https link does nothing, the same click with Ctrl held goes to the opener, and an address of
// ours asked for in a new window is dropped.
gboolean GtkDoor::on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
  auto& door = *static_cast<GtkDoor*>(self);
  // Responses are left to WebKit's default; the address was already judged as a navigation.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool ours = uri.starts_with(std::string(kOrigin) + "/");
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The window never leaves the front end. A link meant for a new window
  // (target _blank, or Ctrl or Shift held) goes to the opener, which takes
  // only https addresses.
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                    (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  bool link_scheme = uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") ||
                     uri.starts_with("tel:");
  // The user gesture is required so that a script cannot open links by itself.
  if (new_window && link_scheme && webkit_navigation_action_is_user_gesture(action)) door.shell_.open_link(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkDoor::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // A true answer means the shell wants the window kept, and TRUE stops GTK from destroying it.
  // Otherwise GTK goes on to destroy the window, which leads to on_destroy.
  return static_cast<GtkDoor*>(self)->shell_.close_requested() ? TRUE : FALSE;
}

void GtkDoor::on_destroy(GtkWidget*, gpointer self) {
  auto& door = *static_cast<GtkDoor*>(self);
  // Set before anything else, so that broadcasts fail from here on and tasks still in the queue
  // leave the view alone.
  door.closed_ = true;
  door.view_ = nullptr;
  // The last window closed ends the application.
  door.quit(0);
}

gboolean GtkDoor::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  // Without a window manager nothing holds the minimum size; hold it here.
  const auto& w = static_cast<GtkDoor*>(self)->context_.window;
  if (event->width < w.min_width || event->height < w.min_height) {
    // Each side is raised on its own: with a minimum of 800 by 600, a window of 700 by 900 becomes
    // 800 by 900. The resized window meets the minimum, so its next event asks for nothing more.
    gtk_window_resize(GTK_WINDOW(widget), std::max(event->width, w.min_width), std::max(event->height, w.min_height));
  }
  return FALSE;
}

// Files dragged onto the window are read as text/uri-list before WebKit
// sees the drag, and reach the page as events only.
gboolean GtkDoor::on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer self) {
  auto& door = *static_cast<GtkDoor*>(self);
  if (!uri_list_offered(drag)) return FALSE;
  // Moving back over the window within the leave delay continues the same drag, with no second
  // drag-enter.
  if (door.drag_leave_source_) {
    g_source_remove(door.drag_leave_source_);
    door.drag_leave_source_ = 0;
  }
  if (!door.drag_entered_) {
    // Set when the data is asked for, not when it arrives, because motion events keep coming and
    // each would otherwise ask again. The answer comes to on_drag_data, which sends the
    // drag-enter.
    door.drag_entered_ = true;
    door.drag_dropping_ = false;
    gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
  }
  // Needed on every motion, not just the first: it tells the source that a drop would be accepted
  // here.
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean GtkDoor::on_drag_drop(GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time, gpointer self) {
  auto& door = *static_cast<GtkDoor*>(self);
  if (!uri_list_offered(drag)) return FALSE;
  // The leave that GTK sent just before this drop is still waiting; left to run, it would tell the
  // page the drag had gone.
  if (door.drag_leave_source_) {
    g_source_remove(door.drag_leave_source_);
    door.drag_leave_source_ = 0;
  }
  // Tells on_drag_data that the next data belongs to the drop. TRUE below is a promise to call
  // gtk_drag_finish, which happens there.
  door.drag_dropping_ = true;
  gtk_drag_get_data(widget, drag, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkDoor::on_drag_leave(GtkWidget*, GdkDragContext* drag, guint, gpointer self) {
  auto& door = *static_cast<GtkDoor*>(self);
  if (!door.drag_entered_ || !uri_list_offered(drag)) return;
  // GTK reports a leave just before a drop; only a leave that no drop
  // follows is the page's drag-leave.
  if (door.drag_leave_source_) g_source_remove(door.drag_leave_source_);
  // Waits 50 ms for a drop or a new motion, either of which removes the timer. If neither comes,
  // the drag is over and the next motion counts as a new one.
  door.drag_leave_source_ = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto& d = *static_cast<GtkDoor*>(data);
        d.drag_leave_source_ = 0;
        d.drag_entered_ = false;
        d.shell_.drag_event("drag-leave", {});
        return G_SOURCE_REMOVE;
      },
      self);
}

// Receives the data for both requests, the look on entering and the drop itself; drag_dropping_
// tells them apart. The event is sent even when no path could be read.
void GtkDoor::on_drag_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer self) {
  auto& door = *static_cast<GtkDoor*>(self);
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  if (door.drag_dropping_) {
    door.drag_dropping_ = false;
    door.drag_entered_ = false;
    door.shell_.drag_event("drop", paths);
    // Reports success and asks the source not to delete its files. Only a drop is finished; the
    // look on entering leaves the drag running.
    gtk_drag_finish(drag, TRUE, FALSE, time);
  } else {
    door.shell_.drag_event("drag-enter", paths);
  }
}

// Test runs read lines from the standard input: "close" asks the window to
// close as its frame's close button does, "location" prints the address the
// window shows, "dialog <json>" queues a dialog answer, and "call <json>"
// makes a call as the page would ({"id","cmd","args"}) and prints
// "answer <id> ok|failed <json>".
void GtkDoor::watch_test_input() {
  // Reading blocks, so it has a thread of its own, and whatever touches the window or makes a call
  // is posted to the main loop. The thread ends with the input.
  std::thread([this] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "close") {
        post([this] {
          // Goes through delete-event, so the shell can still refuse the close in on_delete.
          if (window_ && !closed_) gtk_window_close(GTK_WINDOW(window_));
        });
      } else if (line == "location") {
        post([this] {
          std::printf("location %s\n", view_ && webkit_web_view_get_uri(view_) ? webkit_web_view_get_uri(view_) : "");
          std::fflush(stdout);
        });
      } else if (line.starts_with("call ")) {
        auto call = read_invoke(line.substr(5));
        if (!call) continue;
        // Mutable because the command and payload are moved out of the captured call when the task
        // runs.
        post([this, c = std::move(*call)]() mutable {
          commands::Reply reply([id = c.id](bool ok, std::string json) {
            std::printf("answer %llu %s %s\n", static_cast<unsigned long long>(id), ok ? "ok" : "failed", json.c_str());
            std::fflush(stdout);
          });
          if (c.refusal) {
            reply.fail(*c.refusal);
          } else {
            shell_.handle_call(std::move(c.cmd), std::move(c.payload), std::move(reply));
          }
        });
      } else if (line.starts_with("dialog ")) {
        // Bad JSON gives a discarded value instead of an exception, and the line is ignored. A
        // good answer is queued at once, so it is in place before a call on a later line runs.
        auto answer = nlohmann::json::parse(line.substr(7), nullptr, false);
        if (!answer.is_discarded()) shell_.test_dialogs().push(answer);
      }
    }
  }).detach();
}

// GLib runs this from the main loop and not inside the signal handler, so ordinary code is allowed
// here. The source is kept, so a second signal reaches the shell too.
gboolean on_signal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->leave_on_signal(SIGTERM);
  return G_SOURCE_CONTINUE;
}

gboolean on_interrupt(gpointer data) {
  static_cast<Shell*>(data)->leave_on_signal(SIGINT);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Blocks until the application ends and returns its exit code. The flag in the failure tells a
// failed set-up (true) from a display that could not be opened (false).
std::expected<int, WindowFailure> run_window(Shell& shell, const main::Context& context, const SetupHook& setup) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(WindowFailure{
        false, display && *display ? fmt::format("cannot open the display {}", display)
                                   : std::string("cannot open a display: DISPLAY is not set")});
  }
  GtkDoor door(shell, context);
  // Attached before set-up runs, so that set-up can already post and broadcast; those tasks wait
  // for the loop.
  shell.attach(door);
  door.build();
  // The page's first request waits in the loop until set-up has returned.
  door.load();
  g_unix_signal_add(SIGTERM, on_signal, &shell);
  g_unix_signal_add(SIGINT, on_interrupt, &shell);
  if (shell.test()) door.watch_test_input();
  // On failure the loop never starts, so the page is never served.
  if (auto ready = setup(shell); !ready) return std::unexpected(WindowFailure{true, ready.error()});
  gtk_main();
  return door.exit_code();
}

}  // namespace velmora::shell
