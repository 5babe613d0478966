// The recovery layer: a failure in a later layer or handler becomes a 500.
#pragma once

#include "lib/http/context.h"

namespace http {

HandlerFunc Recovery();

}  // namespace http
