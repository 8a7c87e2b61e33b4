// The status record's inbox figures and its periodic rewrite: the part of
// status.json that needs the inbox listed.
#pragma once

#include <string>

namespace zrn {

struct Agent;
class StatusRecord;

// Counts the files waiting in `inbox` and the age of the oldest, for the
// next write of `status`. Lists the folder outside the status lock.
// Thread-safe.
void refreshInboxFigures(const std::string& inbox, StatusRecord& status);

// Rewrites status.json with the current word every Agent::timings.statusRefresh
// (first write one period after the start) until the agent's cancellation.
void updateStatusPeriodically(Agent& agent);

}  // namespace zrn
