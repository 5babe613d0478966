// The access log layer: one line per request on standard output.
#pragma once

#include "lib/http/context.h"

namespace http {

HandlerFunc AccessLog();

}  // namespace http
