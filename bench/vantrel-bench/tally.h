#pragma once

#include "bench/vantrel-bench/connections.h"
#include "bench/vantrel-bench/run.h"
#include "bench/vantrel-bench/shared.h"

namespace bench {

// Adds up what the joined senders sent and their readers saw into `results`.
void Tally(const Shared& shared, const Connections& connections, Results* results);

}  // namespace bench
