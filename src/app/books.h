// The console commands for the shop's books: `check DAY [TO]` (the daily
// check against the terminal's journal, intake/day_check.h) and
// `export FROM TO [FILE]` (intake/books_export.h).
#pragma once

#include <string>
#include <vector>

namespace zrn {

class AgentHost;

bool isBooksCommand(const std::string& word);

// Runs the command in `words` (its word first) to its end on this thread
// and returns the exit status: 0 when every day checked is in order (or
// the export was written), 1 otherwise or on a usage error.
int runBooksCommand(AgentHost& host, const std::vector<std::string>& words);

}  // namespace zrn
