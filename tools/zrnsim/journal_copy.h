// How a terminal hands a signed invoice back from its journal
// (GET /api/invoices/{n}): terminals differ, and the modes are the ways the
// simulator and the tests' in-memory terminal (tests/support/fake_terminal.h)
// know of:
//   "exact"        the request as sent, with the answer
//   "bare-404"     no entry at all: 404 {} for every number (the caller's part)
//   "no-gtin"      items without their GTIN
//   "defaults"     fields of its own added at their defaults
//   "recased"      item names in lower case
//   "answer-only"  no copy of the request
//   "strings"      amounts as text ("7.70")
// Pure and thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zrnsim {

using Json = nlohmann::ordered_json;

bool isJournalMode(const std::string& mode);

// The journal's entry for an invoice signed from `request` (the
// invoiceRequest object as received; an empty object when there was none)
// with the answer `response`, in the way of `mode`.
Json journalEntry(const std::string& mode, Json request, const Json& response);

}  // namespace zrnsim
