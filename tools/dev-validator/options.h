// The dev validator's command line.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "tools/dev-validator/rpc.h"

namespace devval {

struct Options {
  std::string listen = "127.0.0.1:8000";
  std::string key_file;  // empty: a key is generated at start
  Settings settings;
  bool help = false;
};

// Options as "--name=value" or "--name value". Errors name the option.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string HelpText();

}  // namespace devval
