// The device's web page files, served from the web folder.
#include "device/plugin/web_api.h"

namespace vorn {

std::string contentTypeFor(const std::string& name) {
    (void)name;
    return "application/octet-stream";
}

void serveStaticFile(const std::string& name, HttpResponse& answer) {
    (void)name;
    sendJsonError(answer, 404, "not found");
}

}  // namespace vorn
