// The static file service over a directory.
#pragma once

#include <string>

#include "lib/http/server/context.h"

namespace http {

HandlerFunc FileServer(std::string root);

}  // namespace http
