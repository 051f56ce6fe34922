// The device's small HTTP/1.1 server.
namespace vorn {}
