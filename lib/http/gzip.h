// Response compression: gzip for clients that accept it.
#pragma once

#include "lib/http/context.h"

namespace http {

HandlerFunc Gzip(int level = 6);

}  // namespace http
