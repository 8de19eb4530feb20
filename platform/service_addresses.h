#pragma once
// Where the program finds the service and the game's local endpoints.
// Each address is a build-time default that an environment variable
// overrides, so tests and staging point the programs at other hosts
// without a rebuild. Addresses carry no trailing "/".
#include <string>

namespace yonu::platform {

// The service's web application (pages shown in the browser host).
// Override: YONU_WEB_ORIGIN.
std::string web_origin();

// The service's HTTPS API. Override: YONU_API_BASE; default web_origin() + "/api".
std::string api_base();

// The object-storage origin holding the release and collector manifests.
// Override: YONU_STORAGE_ORIGIN.
std::string storage_origin();

// The running game's live-client-data and replay API.
// Override: YONU_LIVE_CLIENT_ORIGIN; default "https://127.0.0.1:2999".
std::string live_client_origin();

}  // namespace yonu::platform
