// The command line: the options record and its table, in help order.
#pragma once

#include <vector>

#include "lib/flags/flags.h"
#include "node/config.h"

namespace node {

// The command-line options: the node's configuration, embedded, and the
// version request. The entry keeps one for the whole run; the node refers to
// the Config inside it.
struct Options : Config {
  bool Version = false;
};

// The option table that fills `o`, in help order.
std::vector<flags::Group> OptionTable(Options& o);

}  // namespace node
