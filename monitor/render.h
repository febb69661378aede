#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/node.h"
#include "platform/status.h"
#include "relay/gateway.h"

namespace monitor {

// What the process itself uses, beside the gateway's counters.
struct ProcessFacts {
  size_t descriptors = 0;
  size_t descriptorLimit = 0;
  size_t residentBytes = 0;
};
ProcessFacts LookAtProcess();

// `text` as the inside of a JSON string.
std::string JsonEscaped(std::string_view text);

// The Prometheus text exposition of everything counted; `cluster` null for a
// single relay.
std::string RenderMetrics(const GatewaySnapshot& gateway, const CClusterNode::Snapshot* cluster,
                          const ProcessFacts& process);

// The totals the page turns into rates.
std::string RenderStats(const GatewaySnapshot& gateway);

// One page of the registered clients; `snapshot` holds them all, and is
// sorted here.
struct ClientsQuery {
  size_t offset = 0;
  size_t limit = 100;
  bool byPending = false;
};
inline constexpr size_t kDefaultClientsLimit = 100;
inline constexpr size_t kMostClientsLimit = 1000;
// The query's fields from the request's parameters (null: absent); fails,
// saying why and leaving `query` alone, when one is wrong.
platform::Status ParseClientsQuery(const std::string* offset, const std::string* limit,
                                   const std::string* sort, ClientsQuery* query);
std::string RenderClients(GatewaySnapshot* snapshot, const ClientsQuery& query);

// Empty when the relay serves; else why not, in one line.
std::string Unhealthy(const GatewaySnapshot& gateway, const CClusterNode::Snapshot* cluster);

}  // namespace monitor
