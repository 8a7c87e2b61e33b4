// Rebuilds the day record (intake/day_record.h) from the folders: today's
// archive day folder (counted whole; the answers of the newest sales read)
// and the error folder's day folders of the last DayRecord::kErrorDays days.
// Reads only; thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "core/config.h"
#include "intake/archive_reader.h"
#include "intake/day_record.h"

namespace zrn::web {

// `today` is YYYY-MM-DD; `now` dates the error days to look at. A sale
// filed within `fileTimeSlack` (Timings::fileTimeSlack) before `now` is
// named for the merge with what the live record saw meanwhile.
DayRebuild scanDayFolders(const Config& config, const std::string& today,
                          std::chrono::system_clock::time_point now,
                          std::chrono::milliseconds fileTimeSlack);

// Side files of a filing are told apart from filed INPs by intake's rule.
using zrn::isSideFileName;

}  // namespace zrn::web
