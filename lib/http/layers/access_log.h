// The access log layer: one line per request on standard output.
#pragma once

#include <unistd.h>

#include "lib/http/server/context.h"

namespace http {

struct AccessLogOptions {
  int fd = STDOUT_FILENO;  // where the lines go
  bool colour = false;     // status and method colours
};

// Lines on standard output, coloured when standard output is a terminal and
// TERM is not "dumb" (judged once, here).
HandlerFunc AccessLog();
HandlerFunc AccessLog(AccessLogOptions options);

// Whether the access log colours its lines on `fd` under the environment
// now in force.
bool ColoursWanted(int fd);

}  // namespace http
