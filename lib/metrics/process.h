// The standard process metrics of a Linux process, read at each scrape:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds. A figure the system does not give (a /proc
// hidden by a sandbox, say) is left out rather than written as 0.
#pragma once

#include "lib/metrics/text.h"

namespace metrics {

void WriteProcessMetrics(TextWriter& w);

}  // namespace metrics
