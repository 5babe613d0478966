/*
 * Binds the command-line options to the fields of an Options record, so that parsing can fill it.
 */
#include "node/options.h"

namespace node {

// The entries point into `o`, which must therefore stay in place for as long as the table is used.
std::vector<flags::Group> OptionTable(Options& o) {
  return {{
      "Application Options",
      {
          {.short_name = 'b',
           .long_name = "beneficiary-address",
           .description = "Beneficiary address to receive rewards",
           .value = &o.BeneficiaryAddress},
          {.long_name = "web-http",
           .description = "Web UI listen address (e.g. 127.0.0.1:8001)",
           .value = &o.WebHTTPAddr,
           .default_value = DefaultWebHTTPAddr},
          {.long_name = "version", .description = "Print version", .flag = &o.Version},
      },
  }};
}

}  // namespace node
