// The check every request to the terminal passes before it is sent.
//
// Thread-safe; logs through the given logger only.
#pragma once

#include "base/error.h"
#include "core/log.h"
#include "platform/http.h"

namespace zrn {

// platform::checkRequest for a request built from the configuration. When a
// header value holds CR, LF or NUL (a multi-line value in config.ini), the
// log gets a line naming the setting to correct, never its value: the
// Authorization header comes from [API] BearerToken, RequestId from [API]
// RequestID. The error is checkRequest's, for the caller to wrap.
[[nodiscard]] Result<void> checkTerminalRequest(Logger& logger,
                                                const platform::HttpRequest& request);

}  // namespace zrn
