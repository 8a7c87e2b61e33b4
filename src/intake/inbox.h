// The status record's inbox figures and its periodic rewrite: the part of
// status.json that needs the inbox listed.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace zrn {

class ConfigStore;
class StatusRecord;

// Counts the files waiting in `inbox` and the age of the oldest, for the
// next write of `status`. Lists the folder outside the status lock.
// Thread-safe.
void refreshInboxFigures(const std::string& inbox, StatusRecord& status);

// Rewrites status.json with the current word every `period` (first write
// one period after the start) until `stop`, refreshing the inbox figures of
// the inbox in force before each write.
void updateStatusPeriodically(const ConfigStore& config, StatusRecord& status,
                              std::chrono::milliseconds period, std::stop_token stop);

}  // namespace zrn
