// Time constants of the agent in one place, with the system's values as
// defaults. Tests shrink them instead of sleeping through real waits.
#pragma once

#include <chrono>
#include <string_view>

namespace zrn {

struct Timings {
  std::chrono::milliseconds readinessPoll{500};        // completeness check pause
  std::chrono::milliseconds readinessDeadline{30000};  // completeness check limit
  std::chrono::milliseconds stopWait{30000};           // stop waits this long for files in flight
  std::chrono::milliseconds statusRefresh{10000};      // status.json refresh period
  std::chrono::milliseconds startupScanPause{100};     // pause between startup-scan tasks
  std::chrono::milliseconds scanAge{2000};             // periodic scan: minimum age of a file
  std::chrono::milliseconds retryDelayUnit{1000};      // one unit of RetryDelay
  std::chrono::milliseconds telemetryTimeout{10000};   // whole-request limit of a portal report
  std::chrono::milliseconds serviceStopPoll{50};   // the stop verb checks the service this often
  std::chrono::milliseconds holdProbeFirst{5000};  // terminal hold: first pause of the probe,
  // doubled after each failed look up to this: a status request is nothing
  // for a terminal, and a shop waits no longer than this once it is back.
  std::chrono::milliseconds holdProbeMax{15000};
  std::chrono::milliseconds holdReminder{
      300000};  // at most one "still unavailable" line per period
  // An unknown outcome: the second look into the terminal's journal comes
  // at least twice the request time limit, and never less than this, after
  // the request was sent.
  std::chrono::milliseconds journalRecheckMin{60000};
  // A journal that does not read back this agent's invoices as they were
  // sent proves nothing; it is asked again for this long after it first
  // failed, then the file goes to a person.
  std::chrono::milliseconds journalCalibrationPatience{600000};
  // last_invoice.txt is written at most this often (a burst's newest at a
  // later note, or at the stop).
  std::chrono::milliseconds lastInvoiceWriteEvery{1000};
  // A person's question to the terminal's journal ("Ask the terminal")
  // waits this long for its turn and its answer in the pipeline.
  std::chrono::milliseconds journalAnswerWait{300000};
  // The page's "Ask the terminal" asks again this long after the terminal
  // did not answer (web/actions.h).
  std::chrono::milliseconds pageAskAgain{5000};
  // The page's rebuild of the day from the folders names, for its merge with
  // the live record, the sales filed since this long before it began: file
  // times may be coarser than the clock.
  std::chrono::milliseconds fileTimeSlack{5000};
  // Alerts to the installer (telemetry/alerts.h): the conditions are looked
  // at, and alerts the portal did not take are sent again, this often.
  std::chrono::milliseconds alertPeriod{60000};
  // One minute of [Portal] AlertAfterMinutes.
  std::chrono::milliseconds alertMinute{60000};
  // The daily check against the terminal's journal: at least this long
  // between two of its look-ups (5 a second), and this long between its
  // looks whether a sale still waits.
  std::chrono::milliseconds checkLookupGap{200};
  // The daily check looks this often whether a day is due, and checks the
  // day before once this much of the new day has passed.
  std::chrono::milliseconds checkPoll{60000};
  std::chrono::milliseconds checkAfterMidnight{300000};
  // The inbox is looked for this often, so that one removed or renamed away
  // is noticed where the system does not report it (Windows: a rename), and
  // one made again is watched again.
  std::chrono::milliseconds folderCheck{1000};
};

// Shrinks the named constants of `timings` from `overrides`, a list such as
// "alertMinute=200,alertPeriod=100" (milliseconds), for tests that run the
// real binary (the entry point reads it from the environment variable
// ZRN_TEST_TIMINGS). Names it does not know and values that are not whole
// non-negative numbers are passed by. Only alertPeriod, alertMinute,
// holdProbeFirst, holdProbeMax and statusRefresh can be set.
void applyTimingOverrides(Timings& timings, std::string_view overrides);

}  // namespace zrn
