#pragma once

#include "tools/bench/connections.h"
#include "tools/bench/run.h"
#include "tools/bench/shared.h"

namespace bench {

// Adds up what the joined senders sent and their readers saw into `results`.
void Tally(const Shared& shared, const Connections& connections, Results* results);

}  // namespace bench
