#include "terminal/journal_entry.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "core/timefmt.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using Json = nlohmann::json;

std::optional<Json> parse(std::string_view body) {
  if (json::nestedTooDeep(body)) return std::nullopt;
  Json j = Json::parse(json::readableText(body), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The member `key` of `object`: the key as written, else one that differs in
// letter case only (the terminal's keys are read so everywhere).
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ascii::equalsIgnoringCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A number, or a text that holds nothing but one ("7.70").
std::optional<double> numberOf(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

bool sameNumber(double a, double b) {
  return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(a));
}
long long cents(double v) { return std::llround(v * 100); }

bool isDefault(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array()) return v->empty();
  for (const auto& [key, value] : v->items()) {
    if (!isDefault(&value)) return false;
  }
  return true;
}

std::string shown(const Json* v) { return v ? v->dump() : std::string("nothing"); }

// The first difference between `sent` and `got` (either may be absent),
// with representation set aside; empty when there is none.
std::optional<std::string> firstDifference(const Json* sent, const Json* got,
                                           const std::string& where) {
  if (isDefault(sent) && isDefault(got)) return std::nullopt;
  if (isDefault(got)) return fmt::format("{} is missing (sent {})", where, shown(sent));
  if (isDefault(sent)) return fmt::format("{} holds {}, which was not sent", where, shown(got));
  if (sent->is_number()) {
    auto g = numberOf(got);
    if (g && sameNumber(sent->get<double>(), *g)) return std::nullopt;
  } else if (sent->is_string() || sent->is_boolean()) {
    if (*sent == *got) return std::nullopt;
  } else if (sent->is_array() && got->is_array()) {
    if (sent->size() != got->size()) {
      return fmt::format("{} has {} entries where {} were sent", where, got->size(), sent->size());
    }
    for (size_t i = 0; i < sent->size(); ++i) {
      if (auto d = firstDifference(&(*sent)[i], &(*got)[i], fmt::format("{}[{}]", where, i + 1)))
        return d;
    }
    return std::nullopt;
  } else if (sent->is_object() && got->is_object()) {
    for (const auto& [key, value] : sent->items()) {
      if (auto d = firstDifference(&value, member(*got, key), where + "." + key)) return d;
    }
    for (const auto& [key, value] : got->items()) {
      if (!member(*sent, key) && !isDefault(&value)) {
        return fmt::format("{}.{} holds {}, which was not sent", where, key, value.dump());
      }
    }
    return std::nullopt;
  }
  return fmt::format("{} reads {} where {} was sent", where, got->dump(), sent->dump());
}

// What a terminal does not rewrite of a sale.
struct Facts {
  struct Line {
    double quantity, unitPrice;
  };
  std::vector<Line> items;
  long long total = 0;  // in cents
  std::optional<std::vector<std::pair<long long, std::string>>> payments;
};

// The facts of the request `r`; empty when its items do not read.
std::optional<Facts> factsOf(const Json& r) {
  const Json* items = member(r, "items");
  if (!items || !items->is_array() || items->empty()) return std::nullopt;
  Facts f;
  double total = 0;
  for (const auto& item : *items) {
    auto q = numberOf(member(item, "quantity"));
    auto p = numberOf(member(item, "unitPrice"));
    auto t = numberOf(member(item, "totalAmount"));
    if (!q || !p || !t) return std::nullopt;
    f.items.push_back({*q, *p});
    total += *t;
  }
  f.total = cents(total);
  if (const Json* pay = member(r, "payment"); pay && pay->is_array()) {
    f.payments.emplace();
    for (const auto& p : *pay) {
      auto amount = numberOf(member(p, "amount"));
      const Json* type = member(p, "paymentType");
      if (!amount || !type || !type->is_string()) return std::nullopt;
      f.payments->push_back({cents(*amount), type->get<std::string>()});
    }
  }
  return f;
}

std::string money(long long c) {
  return fmt::format("{}{}.{:02}", c < 0 ? "-" : "", std::llabs(c) / 100, std::llabs(c) % 100);
}

// Why `got` is certainly another sale than `sent`; empty when it may be this one.
std::optional<std::string> anotherSale(const Facts& sent, const Facts& got) {
  if (got.items.size() != sent.items.size()) {
    return fmt::format("it has {} items where {} were sent", got.items.size(), sent.items.size());
  }
  if (got.total != sent.total) {
    return fmt::format("its total is {} where {} was sent", money(got.total), money(sent.total));
  }
  for (size_t i = 0; i < sent.items.size(); ++i) {
    const auto& s = sent.items[i];
    const auto& g = got.items[i];
    if (!sameNumber(s.quantity, g.quantity) || cents(s.unitPrice) != cents(g.unitPrice)) {
      return fmt::format("its item {} is {} at {} where {} at {} was sent", i + 1, g.quantity,
                         money(cents(g.unitPrice)), s.quantity, money(cents(s.unitPrice)));
    }
  }
  if (got.payments && sent.payments) {
    if (got.payments->size() != sent.payments->size()) return "its payment differs";
    for (size_t i = 0; i < sent.payments->size(); ++i) {
      const auto& [sa, st] = (*sent.payments)[i];
      const auto& [ga, gt] = (*got.payments)[i];
      if (sa != ga || !ascii::equalsIgnoringCase(st, gt)) {
        return fmt::format("its payment is {} {} where {} {} was sent", money(ga), gt, money(sa),
                           st);
      }
    }
  }
  return std::nullopt;
}

// The signing time of the parsed entry `entry`, when it reads.
std::optional<std::chrono::system_clock::time_point> signedAtOf(const Json& entry) {
  const Json* answer = member(entry, "invoiceResponse");
  const Json* at = answer ? member(*answer, "sdcDateTime") : nullptr;
  if (!at || !at->is_string()) return std::nullopt;
  return parseRfc3339(at->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> journalEntrySigned(std::string_view body) {
  auto j = parse(body);
  if (!j) return std::nullopt;
  return signedAtOf(*j);
}

EntryVerdict judgeJournalEntry(std::string_view body, const InvoiceData& sent,
                               std::optional<std::chrono::system_clock::time_point> sentNotBefore) {
  using Kind = EntryVerdict::Kind;
  auto entry = parse(body);
  if (!entry || !entry->is_object()) return {Kind::CannotTell, "the entry does not read as JSON"};
  if (sentNotBefore) {
    if (auto signedAt = signedAtOf(*entry);
        signedAt && *signedAt < *sentNotBefore - kJournalClockAllowance) {
      return {Kind::AnotherSale, fmt::format("it was signed at {}, before this sale was sent",
                                             rfc3339Seconds(platform::toLocalTime(*signedAt)))};
    }
  }
  const Json* copy = member(*entry, "invoiceRequest");
  if (!copy || !copy->is_object()) {
    return {Kind::CannotTell, "the entry holds no copy of the request"};
  }
  const Json mine =
      Json::parse(json::write(InvoiceRequest{sent}, json::Style::Compact))["invoiceRequest"];
  const auto sentFacts = factsOf(mine);
  const auto copyFacts = factsOf(*copy);
  if (sentFacts && copyFacts) {
    if (auto why = anotherSale(*sentFacts, *copyFacts)) return {Kind::AnotherSale, *why};
  }
  if (auto why = firstDifference(&mine, copy, "invoiceRequest")) return {Kind::CannotTell, *why};
  return {Kind::SameSale, ""};
}

Result<InvoiceResponse> journalEntryAnswer(std::string_view body) {
  auto entry = parse(body);
  if (!entry) return fail("the entry does not read as JSON");
  const Json* answer = member(*entry, "invoiceResponse");
  if (!answer || !answer->is_object()) return fail("the entry holds no answer");
  auto read = json::readInvoiceResponse(answer->dump());
  if (!read) return fail(read.error().wrap("its answer does not read"));
  if (read->InvoiceNumber.empty()) return fail("its answer holds no invoice number");
  return read;
}

}  // namespace zrn
