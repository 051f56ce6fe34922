/*
 * Runs the Windows open and save dialogs and turns their outcome into the page's answer. Each show
 * starts a thread that sets up COM, fills a dialog from the request, blocks in it until the person
 * is done, and reads the paths back as UTF-8. The result is then posted through the door, so the
 * callback does not run on the dialog's thread.
 */
#include "desktop/shell/dialogs_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <objbase.h>
#include <shobjidl.h>

#include <thread>

#include "desktop/base/system_error.h"
#include "desktop/base/utf16.h"

namespace velmora::shell {
namespace {

// Owns one COM reference and releases it at the end of its scope. Nothing stops a copy, which
// would release the same reference twice, so pass the raw pointer on instead.
template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  // For calls that hand back an interface through a pointer. Use it only while empty: a pointer
  // already held would be overwritten without its release.
  T** put() { return &p; }
  T* operator->() const { return p; }
};

std::string hresult_text(HRESULT result) { return windows_error_text(static_cast<unsigned long>(result)); }

// The system allocates the path, and CoTaskMemFree must give it back. An item with no file system
// path ends in the error text.
std::expected<std::string, std::string> item_path(IShellItem* item) {
  PWSTR path = nullptr;
  const HRESULT got = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(got)) return std::unexpected(hresult_text(got));
  std::string out = narrow(path);
  CoTaskMemFree(path);
  return out;
}

// The folder the dialog starts in, and for a save dialog the name it offers.
void place(IFileDialog* dialog, const DialogRequest& request) {
  if (request.default_path.empty()) return;
  const std::filesystem::path given = utf8_path(request.default_path);
  // A save path of "C:/out/report.zip" starts in "C:/out" and offers "report.zip"; "C:/out/" has
  // no file name, so all of it is the folder. An open dialog takes the whole path as the folder.
  const bool named = request.save && given.has_filename();
  const std::filesystem::path folder = named ? given.parent_path() : given;
  if (named) dialog->SetFileName(given.filename().c_str());
  Com<IShellItem> item;
  // When the folder cannot be resolved, the dialog picks its own starting place; that is not an
  // error.
  if (!folder.empty() &&
      SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem, reinterpret_cast<void**>(item.put())))) {
    dialog->SetFolder(item.p);
  }
}

// Gives null when cancelled, a list of paths when several may be chosen, else one path. It blocks
// until the dialog closes.
std::expected<nlohmann::json, std::string> run_dialog(const DialogRequest& request) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // Declared before the COM pointers so that it is destroyed after them: their releases need COM
  // still running. Only a successful start is balanced by CoUninitialize.
  struct ComScope {
    bool ours;
    ~ComScope() {
      if (ours) CoUninitialize();
    }
  } scope{SUCCEEDED(com)};

  Com<IFileDialog> dialog;
  // Both dialog interfaces derive from IFileDialog, so either fits the one pointer.
  const HRESULT made = request.save ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                       IID_IFileSaveDialog, reinterpret_cast<void**>(dialog.put()))
                                    : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                       IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()));
  if (FAILED(made)) return std::unexpected("cannot show the file dialog: " + hresult_text(made));

  FILEOPENDIALOGOPTIONS options = 0;
  // The system's default options are read first and only added to.
  dialog->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM;
  if (request.save) options |= FOS_OVERWRITEPROMPT;
  if (!request.save && request.multiple) options |= FOS_ALLOWMULTISELECT;
  if (!request.save && request.directory) options |= FOS_PICKFOLDERS;
  dialog->SetOptions(options);
  if (!request.title.empty()) dialog->SetTitle(wide(request.title).c_str());

  // "Packages" with {"zip"} becomes "*.zip"; the texts outlive the dialog.
  std::vector<std::wstring> names, patterns;
  for (const auto& filter : request.filters) {
    std::wstring pattern;
    for (const auto& extension : filter.extensions) {
      // {"zip", "7z"} becomes "*.zip;*.7z", and "*" becomes "*.*".
      if (!pattern.empty()) pattern += L';';
      pattern += extension == "*" ? L"*.*" : L"*." + wide(extension);
    }
    names.push_back(wide(filter.name));
    patterns.push_back(std::move(pattern));
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  // The specs point into the strings, so they are built only once both lists are complete; a later
  // push_back could move the strings.
  for (std::size_t i = 0; i < names.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
  if (!specs.empty() && !request.directory) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  place(dialog.p, request);

  // Over the window the person is using, which is the page's.
  const HRESULT shown = dialog->Show(GetForegroundWindow());
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return nlohmann::json();
  if (FAILED(shown)) return std::unexpected("cannot show the file dialog: " + hresult_text(shown));

  // Only the open dialog's own interface can list several results.
  if (!request.save && request.multiple) {
    Com<IFileOpenDialog> open;
    if (FAILED(dialog->QueryInterface(IID_IFileOpenDialog, reinterpret_cast<void**>(open.put())))) {
      return std::unexpected("cannot read the chosen files");
    }
    Com<IShellItemArray> items;
    if (HRESULT got = open->GetResults(items.put()); FAILED(got)) return std::unexpected(hresult_text(got));
    DWORD count = 0;
    items->GetCount(&count);
    nlohmann::json paths = nlohmann::json::array();
    for (DWORD i = 0; i < count; ++i) {
      Com<IShellItem> item;
      if (FAILED(items->GetItemAt(i, item.put()))) continue;
      auto path = item_path(item.p);
      if (!path) return std::unexpected(path.error());
      paths.push_back(*path);
    }
    return paths;
  }
  Com<IShellItem> item;
  if (HRESULT got = dialog->GetResult(item.put()); FAILED(got)) return std::unexpected(hresult_text(got));
  auto path = item_path(item.p);
  if (!path) return std::unexpected(path.error());
  return nlohmann::json(*path);
}

}  // namespace

// The request is copied and the callback moved into the thread, as the caller's own may be gone by
// then. The thread is detached and uses this object's door, so both must outlive an open dialog.
void WindowsDialogs::show(const DialogRequest& request, DialogDone done) {
  // The dialog's own loop runs on its thread; the page's loop goes on.
  std::thread([this, request, done = std::move(done)]() mutable {
    auto answer = run_dialog(request);
    door_.post([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
  }).detach();
}

}  // namespace velmora::shell
