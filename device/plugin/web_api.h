// Helpers of the web API's admission and router that need no Manager.
#pragma once

#include <string>

#include "device/core/json.h"
#include "device/web/http_request.h"

namespace vorn {

// Paths served without a session: the two POSTs that pair and open
// sessions, and GETs of "/", "/api/hello" and single page-file names.
bool isOpenPath(const HttpRequest& request);
// A POST's Origin must be "http://" + Host (case aside); no Origin passes.
bool isSameOrigin(const HttpRequest& request);
// The last path part of an upload's name when it is an acceptable .zip name, else "".
std::string uploadFileName(const std::string& text);
// One page file of the web folder (its name as asked, without the leading
// "/"), or 404 {"error":"not found"}.
void serveStaticFile(const std::string& name, HttpResponse& answer);
// The content type of a page file, by its ending.
std::string contentTypeFor(const std::string& name);
// True with the body's object in `out` (an empty body reads as {}), or false
// with a 400 answer already written.
bool readJsonBody(const HttpRequest& request, Json& out, HttpResponse& answer);
// 200 {"ok":true}, or 409 {"error": error}.
void sendJobResult(HttpResponse& answer, bool ok, const std::string& error);

}  // namespace vorn
