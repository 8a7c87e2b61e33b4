/*
 * Builds the journal entry that a lookup of a signed invoice gets back, altered in the way the
 * mode names. journalEntry works on its own copy of the request, changing the items first and then
 * the fields of the whole invoice. A name it does not know changes nothing, just like "exact", so
 * isJournalMode is what tells a mistyped mode apart.
 */
#include "journal_copy.h"

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <set>

namespace zrnsim {
namespace {

// Amounts as a terminal that keeps them as text writes them: "7.70".
void amountsAsText(Json& object, std::initializer_list<const char*> keys) {
  // A quantity of 3 becomes "3.00"; amounts that are missing, null or already text stay as they
  // are.
  for (const char* key : keys) {
    if (object.contains(key) && object[key].is_number()) {
      char text[64];
      std::snprintf(text, sizeof text, "%.2f", object[key].get<double>());
      object[key] = text;
    }
  }
}

}  // namespace

bool isJournalMode(const std::string& mode) {
  static const std::set<std::string> kModes = {"exact",   "bare-404",    "no-gtin", "defaults",
                                               "recased", "answer-only", "strings"};
  return kModes.contains(mode);
}

Json journalEntry(const std::string& mode, Json copy, const Json& response) {
  if (mode == "answer-only") return {{"invoiceResponse", response}};
  if (copy.contains("items") && copy["items"].is_array()) {
    for (auto& item : copy["items"]) {
      if (mode == "no-gtin") item.erase("gtin");
      if (mode == "defaults") item["discount"] = 0;
      if (mode == "recased" && item.contains("name") && item["name"].is_string()) {
        std::string name = item["name"].get<std::string>();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        item["name"] = name;
      }
      if (mode == "strings") amountsAsText(item, {"unitPrice", "totalAmount", "quantity"});
    }
  }
  if (mode == "defaults") {
    copy["discount"] = 0;
    copy["buyerCostCenterId"] = nullptr;
    // A missing or empty cashier becomes null, while a name that was sent is kept.
    if (!copy.contains("cashier") || copy["cashier"] == "") copy["cashier"] = nullptr;
  }
  if (mode == "strings" && copy.contains("payment") && copy["payment"].is_array()) {
    for (auto& p : copy["payment"]) amountsAsText(p, {"amount"});
  }
  return {{"invoiceRequest", copy}, {"invoiceResponse", response}};
}

}  // namespace zrnsim
