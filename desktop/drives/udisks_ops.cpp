/*
 * Unmounts a device and powers off its disk through blocking calls to the udisks2 service on the
 * system bus. The factory at the end returns an object only when the service answers a ping, and
 * hands it the bus reference, which the object then owns. Each operation turns the device node
 * into an object path, makes its call and turns a GError into text for the result. Powering off
 * first asks the block device for its drive, since the power and eject methods belong to the
 * drive.
 */
#include <gio/gio.h>

#include <string>

#include "desktop/drives/eject.h"

namespace velmora::drives {
namespace {

constexpr const char* service = "org.freedesktop.UDisks2";
constexpr int call_timeout_ms = 30000;

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. Stripping
// cuts the prefix with the remote error's name out of the message, so code that needs that name
// must read it first.
std::string error_text(GError* error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// udisks2 names a block device's object after its node, with every byte
// that is not a letter or digit written as _xx.
std::string block_object(const std::string& device) {
  // Without a slash, npos + 1 wraps to 0 and the whole string is the name. "/dev/dm-0" gives
  // "dm-0" and ends as "dm_2d0", because '-' is 0x2d.
  std::string name = device.substr(device.rfind('/') + 1);
  std::string out = "/org/freedesktop/UDisks2/block_devices/";
  for (unsigned char c : name) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      out += '_';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// g_variant_new consumes the builder and returns a floating reference that the D-Bus call takes
// over, so nobody unrefs the result.
GVariant* empty_options() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  return g_variant_new("(a{sv})", &builder);
}

class UdisksOps : public EjectOps {
 public:
  explicit UdisksOps(GDBusConnection* bus) : bus_(bus) {}
  ~UdisksOps() override { g_object_unref(bus_); }
  UdisksOps(const UdisksOps&) = delete;
  UdisksOps& operator=(const UdisksOps&) = delete;

  std::expected<void, UnmountFailure> unmount(const std::string& device, const std::string&) override {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus_, service, block_object(device).c_str(),
                                                   "org.freedesktop.UDisks2.Filesystem", "Unmount", empty_options(),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (answer) {
      g_variant_unref(answer);
      return {};
    }
    // Read before error_text, which strips this name and frees the error. An error raised on this
    // side of the bus has no remote name and counts as not busy.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool busy = remote && std::string(remote) == "org.freedesktop.UDisks2.Error.DeviceBusy";
    g_free(remote);
    return std::unexpected(UnmountFailure{busy, error_text(error)});
  }

  std::expected<void, std::string> power_off(const std::string& device) override {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        bus_, service, block_object(device).c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.UDisks2.Block", "Drive"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (!answer) return std::unexpected(error_text(error));
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    // The string is copied before the variants that own it are released. A value of another type
    // is treated like "/", the path that stands for no drive.
    std::string drive = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr)
                                                                                 : "/";
    g_variant_unref(value);
    g_variant_unref(answer);
    if (drive == "/") return std::unexpected("the device has no drive to power off");
    // A disk that cannot be powered off may still eject its medium.
    if (call_drive(drive, "PowerOff", &error)) return {};
    // GLib wants the error empty before the next call, so when both methods fail the caller gets
    // the text of Eject's error.
    g_clear_error(&error);
    if (call_drive(drive, "Eject", &error)) return {};
    return std::unexpected(error_text(error));
  }

  bool call_drive(const std::string& drive, const char* method, GError** error) {
    GVariant* answer = g_dbus_connection_call_sync(bus_, service, drive.c_str(), "org.freedesktop.UDisks2.Drive",
                                                   method, empty_options(), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   call_timeout_ms, nullptr, error);
    if (!answer) return false;
    g_variant_unref(answer);
    return true;
  }

 private:
  GDBusConnection* bus_;
};

}  // namespace

std::unique_ptr<EjectOps> udisks_ops() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  // A ping starts the service when the bus can, and tells whether it answers.
  GVariant* answer = g_dbus_connection_call_sync(bus, service, "/org/freedesktop/UDisks2", "org.freedesktop.DBus.Peer",
                                                 "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                 &error);
  if (!answer) {
    g_clear_error(&error);
    g_object_unref(bus);
    return nullptr;
  }
  g_variant_unref(answer);
  return std::make_unique<UdisksOps>(bus);
}

}  // namespace velmora::drives
