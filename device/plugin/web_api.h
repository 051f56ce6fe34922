// Helpers of the web API's admission and router that need no Manager.
#pragma once

#include <string>

#include "device/core/json.h"
#include "device/web/http_request.h"

namespace vorn {

// Paths served without a session: the two POSTs that pair and open
// sessions, and GETs of "/", "/api/hello" and single page-file names.
bool isOpenPath(const HttpRequest& request);
// True with the body's object in `out` (an empty body reads as {}), or false
// with a 400 answer already written.
bool readJsonBody(const HttpRequest& request, Json& out, HttpResponse& answer);
// 200 {"ok":true}, or 409 {"error": error}.
void sendJobResult(HttpResponse& answer, bool ok, const std::string& error);

}  // namespace vorn
