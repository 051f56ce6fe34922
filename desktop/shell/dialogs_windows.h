// The page's open and save dialogs on Windows: the system's common item
// dialogs, each on a thread of its own, answered on the main thread.
#pragma once

#include "desktop/shell/dialogs.h"
#include "desktop/shell/shell.h"

namespace velmora::shell {

class WindowsDialogs : public Dialogs {
 public:
  explicit WindowsDialogs(Door& door) : door_(door) {}
  void show(const DialogRequest& request, DialogDone done) override;

 private:
  Door& door_;
};

}  // namespace velmora::shell
