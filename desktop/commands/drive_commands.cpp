/*
 * Lists the drives, reports on connected MPC devices, ejects a drive and finds a usable drive by
 * its id. Each request looks at the system afresh, and no listing is cached here. Listing also
 * settles drives left by an interrupted write, which needs the install lock from the app state,
 * and lists again when that changed something.
 */
#include "desktop/commands/drive_commands.h"

#include <algorithm>

#include "desktop/base/utf16.h"
#include "desktop/commands/app_state.h"
#include "desktop/drives/eject.h"
#include "desktop/drives/usb_mpc.h"
#include "desktop/packages/install.h"
#include "desktop/packages/text.h"

namespace velmora::commands {
namespace {

// Code points below U+0020 and U+007F to U+009F leave; bytes that are not
// UTF-8 stay for the JSON writer to replace.
std::string without_controls(std::string_view text) {
  // Works on bytes: C2 85, which is U+0085, is dropped as a pair, while C2 A9 is kept. C2 only
  // ever starts a two-byte sequence in UTF-8, so this test cannot hit the middle of another
  // character. Tabs and line breaks go too.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

nlohmann::ordered_json drives_json(const std::vector<drives::Drive>& drives) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& drive : drives) out.push_back(drive.to_json());
  return out;
}

Answer list_drives_command(shell::App& app, const Args&) {
  auto drives = list_drives_blocking();
  // Settling can change what a drive holds, so the first listing may be out of date and is
  // replaced.
  if (settle_drives(app, drives)) drives = list_drives_blocking();
  return ordered_json_text(drives_json(drives));
}

Answer usb_mpc_status_command(shell::App&, const Args&) { return ordered_json_text(usb_mpc_status_blocking().to_json()); }

Answer eject_drive_command(shell::App&, const Args& args) {
  VELMORA_TAKE(drive, args.text("drive"));
  if (auto done = drives::eject(drive); !done) return done.error();
  return ok_json();
}

const Command table[] = {
    {"list_drives", false, list_drives_command},
    {"usb_mpc_status", false, usb_mpc_status_command},
    {"eject_drive", false, eject_drive_command},
};

}  // namespace

nlohmann::ordered_json UsbMpcStatus::to_json() const {
  nlohmann::ordered_json out;
  out["supported"] = supported;
  out["connected"] = connected;
  // Without a model the key is left out, not written as null.
  if (model) out["model"] = *model;
  out["drives"] = drives_json(drives);
  return out;
}

std::vector<drives::Drive> list_drives_blocking() { return drives::list_drives(); }

std::optional<std::string> usb_mpc_model(const drives::UsbScan& scan) {
  // These pointers reach into scan.devices, which outlives them here.
  std::vector<const drives::UsbMpc*> named;
  for (const auto& device : scan.devices)
    if (device.vendor_id == 0x09e8 && drives::is_mpc_name(device.name)) named.push_back(&device);
  if (named.empty()) return std::nullopt;
  // The lowest product id wins, then the lowest name, so the answer does not depend on the order
  // in which devices were listed. With ids 0x20 and 0x10, the device with 0x10 is chosen.
  const auto first = std::min_element(named.begin(), named.end(), [](const auto* a, const auto* b) {
    return a->product_id != b->product_id ? a->product_id < b->product_id : a->name < b->name;
  });
  return without_controls(trim_unicode_blanks((*first)->name));
}

UsbMpcStatus usb_mpc_status_of(const drives::UsbScan& scan, std::vector<drives::Drive> drives) {
  UsbMpcStatus status;
  status.supported = scan.listed;
  // The vendor id alone is enough here, while the model also needs a fitting name. A status can
  // therefore be connected and have no model.
  status.connected = std::any_of(scan.devices.begin(), scan.devices.end(),
                                 [](const drives::UsbMpc& d) { return d.vendor_id == 0x09e8; });
  status.model = usb_mpc_model(scan);
  status.drives = std::move(drives);
  return status;
}

UsbMpcStatus usb_mpc_status_blocking() {
  // One scan feeds both the device part and the drive part, so the two describe the same moment.
  const drives::UsbScan scan = usbmpc::usb_mpc_drives();
  return usb_mpc_status_of(scan, drives::classify_drives(drives::list_volumes(scan)));
}

// A drive is returned only if it is connected and carries no refusal. An unknown id is reported
// with the id itself, a refused drive with its own reason and path.
Result<drives::Drive> drive_by_id(std::string_view id) {
  auto drives = drives::list_drives();
  const auto it = std::find_if(drives.begin(), drives.end(), [&](const drives::Drive& d) { return d.id == id; });
  if (it == drives.end()) return std::unexpected(drives::refusal_error(drives::DriveRefusal::NotConnected, id));
  if (it->refusal) return std::unexpected(drives::refusal_error(*it->refusal, it->path));
  return std::move(*it);
}

bool settle_drives(shell::App& app, const std::vector<drives::Drive>& drives) {
  auto state = app.state<AppState>();
  if (!state) return false;
  // A command of this program writing a drive now is no interrupted one.
  auto lock = state->try_install_lock();
  // A busy lock means no settling this time; the caller does not wait and keeps its first listing.
  if (!lock) return false;
  DriveWrite writing = state->begin_drive_write();
  bool settled = false;
  // The settle call stands left of the || so that it runs for each usable drive. The other way
  // round, the first success would skip the remaining drives. Refused drives are left untouched.
  for (const auto& drive : drives)
    if (!drive.refusal) settled = package::install::settle_drive(shell::utf8_path(drive.path)) || settled;
  return settled;
}

std::span<const Command> drive_commands() { return table; }

}  // namespace velmora::commands
