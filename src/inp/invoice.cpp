#include "inp/invoice.h"

#include <cmath>
#include <utility>
#include <vector>
#include "base/utf8.h"

#include <fmt/format.h>

#include "core/timefmt.h"
#include "platform/clock.h"

namespace zrn {
namespace {

// The label used when a tax group has none configured: Cyrillic capital Ie.
constexpr std::string_view kDefaultLabel = "\xD0\x95";

// These minimum counts include the kind at index 0. A sale therefore needs indexes up to 8, and
// its discount at index 9 is optional; buyer fields from index 4 on are checked where they are
// read.
constexpr size_t kSaleFields = 9;
constexpr size_t kPaymentFields = 2;
constexpr size_t kBuyerFields = 4;
constexpr size_t kVLineFields = 2;
constexpr size_t kQLineFields = 3;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// An amount whose hundredths cannot be held exactly: sending a wrapped or
// clamped value would sign a wrong invoice, so the parse fails instead.
Error amountOutOfRange(double amount) {
  return Error(fmt::format("amount out of range: {}", amount));
}

// The refund reference of a buyer (K) record: its second field, trimmed,
// unless empty, "0" or the blank "______".
std::optional<std::string> refundReference(const INPLine& line) {
  const auto& f = line.fields;
  // A K record that is too short gives no reference even when its second field is filled, in line
  // with applyBuyer, which ignores such a record.
  if (f.size() < kBuyerFields || f[1].empty() || f[1] == "0") return std::nullopt;
  std::string reference(trimSpace(f[1]));
  if (reference.empty() || reference == "______") return std::nullopt;
  return reference;
}

// A numeric field holds text that is not a number. Reading it as 0 would
// sign a wrong sale (a price of "12,50" fiscalised as 0.00), so the file
// fails, naming where the text stands and what it is.
// The text is quoted as valid UTF-8 (a stray byte as U+FFFD): the reason goes
// into the reason record, the log and the portal's JSON.
Error notANumber(const INPLine& line, std::string_view field, size_t index, std::string_view text) {
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    // Decodes one character at a time and moves on by the size reported, for valid and invalid
    // input alike. Good characters are copied byte for byte, so a 5 followed by a stray 8A is
    // shown as 5 and U+FFFD.
    const utf8::Rune r = utf8::decode(text.substr(at));
    if (r.valid) {
      shown.append(text.substr(at, r.size));
    } else {
      shown.append(utf8::kReplacementBytes);
    }
    at += r.size;
  }
  return Error(fmt::format("line {}: {} (field {}) is not a number: \"{}\"", line.number, field,
                           index, shown));
}

// The number in field `index` of `line`, read from `text` (the field as its
// rule reads it); `empty` when the text is empty.
Result<double> readNumber(const INPLine& line, std::string_view field, size_t index,
                          std::string_view text, double empty) {
  // The empty case comes first because parseDecimal refuses empty text. It refuses blanks around a
  // number too, so whether they are tolerated depends on the caller trimming.
  if (text.empty()) return empty;
  if (auto value = parseDecimal(text)) return *value;
  return fail(notANumber(line, field, index, text));
}

// The back office's number of a V record ("BR. RN U PROGRAMU: 1234, 15.01."
// gives 1234), when it carries one.
std::optional<std::string> vLineNumber(const INPLine& line) {
  const auto& f = line.fields;
  if (f.size() < kVLineFields || !contains(f[1], "BR. RN U PROGRAMU:")) return std::nullopt;
  // The caption holds a colon, so the second colon piece always exists.
  std::string_view rest = f[1];
  rest.remove_prefix(rest.find(':') + 1);
  rest = rest.substr(0, rest.find(':'));
  rest = trimSpace(rest);
  return std::string(trimSpace(rest.substr(0, rest.find(','))));
}

// The number of a Q record, and whether it names a refund invoice.
struct QNumber {
  std::string number;
  bool refund = false;
};
std::optional<QNumber> qLineNumber(const INPLine& line) {
  const auto& f = line.fields;
  if (f.size() < kQLineFields) return std::nullopt;
  const std::string& field = f[2];
  if (!contains(field, "Br. RN u programu:") && !contains(field, "Br.rekl.RN u prog.:")) {
    return std::nullopt;
  }
  const size_t colon = field.find(':');
  if (colon + 1 >= field.size()) return std::nullopt;
  return QNumber{std::string(trimSpace(std::string_view(field).substr(colon + 1))),
                 contains(field, "rekl")};
}

// The invoice under construction and the state of one parse.
class Assembly {
 public:
  // The config, the log and the lookup are held by reference and must outlive this object. The
  // values set here are defaults: K, Q and T records may override them, except the invoice type,
  // which no record changes.
  Assembly(const Config& config, Logger& log, const InvoiceLookup& lookup)
      : config_(config), log_(log), lookup_(lookup) {
    data().InvoiceType = config.InvoiceType;
    data().TransactionType = config.TransactionType;
    data().Cashier = config.DefaultCashier;
    paymentType_ = config.PaymentType;
  }

  // Only sales and payments can fail the parse; the other kinds log what they cannot use and carry
  // on.
  Result<void> apply(const INPLine& line) {
    switch (line.kind) {
      case 'S':
        return applySale(line);
      case 'T':
        return applyPayment(line);
      case 'K':
        applyBuyer(line);
        break;
      case 'V':
        applyVLine(line);
        break;
      case 'Q':
        applyQLine(line);
        break;
    }
    return {};
  }

  Result<InvoiceRequest> finish() {
    // The default buyer steps in only when no K record gave one. By now the item amounts are
    // fixed, so setting the flag here affects the log line alone.
    if (data().BuyerID.empty() && !config_.DefaultBuyerID.empty()) {
      data().BuyerID = config_.DefaultBuyerID;
      wholesale_ = true;
    }
    if (wholesale_) {
      log().logf("Invoice type: WHOLESALE (B2B) - buyer: {}", data().BuyerID);
    } else {
      log().log("Invoice type: RETAIL (B2C)");
    }
    if (data().Items.empty()) return fail("no items found in invoice");

    // total_ is rounded again because it may be a payment amount as written, with more than two
    // decimals, or a sum of doubles with a tiny drift. There is one payment for the whole invoice,
    // with the type left by the last T record that set it.
    auto amount = roundToHundredths(total_);
    if (!amount) return fail(amountOutOfRange(total_));
    data().Payment.push_back(Payment{*amount, paymentType_});
    log().logf("Parsed invoice: {} items, total: {:.2f}, buyer: {}, invoice#: {}, type: {}",
               data().Items.size(), total_, data().BuyerID, inpInvoiceNumber_,
               data().TransactionType);
    // A member is not moved implicitly on return, hence std::move. It leaves the request spent, so
    // finish() can be called only once.
    return std::move(request_);
  }

 private:
  InvoiceData& data() { return request_.InvoiceRequest; }
  Logger& log() { return log_; }

  Result<void> applySale(const INPLine& line) {
    const auto& f = line.fields;
    // A cut or broken item fails the file: skipped, it would be missing from
    // the signed sale.
    if (f.size() < kSaleFields) {
      return fail(fmt::format("line {}: Sale line has {} parts, expected at least 9: {}",
                              line.number, f.size(), line.text));
    }
    Item item;
    item.Name = trimChars(f[1], " _[]");
    const std::string group(trimSpace(f[6]));
    const std::string gtinField(trimSpace(f[8]));

    if (auto label = config_.TaxLabels.find(group); label != config_.TaxLabels.end()) {
      item.Labels.push_back(label->second);
    } else {
      log().logf("WARNING: Tax group {} not found in config TaxLabels, using default {}", group,
                 kDefaultLabel);
      item.Labels.emplace_back(kDefaultLabel);
    }

    auto price = readNumber(line, "unit price", 2, trimSpace(f[2]), 0);
    if (!price) return fail(price.error());
    auto quantity = readNumber(line, "quantity", 3, trimSpace(f[3]), 0);
    if (!quantity) return fail(quantity.error());
    auto discount =
        f.size() >= 10 ? readNumber(line, "discount", 9, trimSpace(f[9]), 0) : Result<double>(0.0);
    if (!discount) return fail(discount.error());
    item.GTIN = formatGTIN(gtinField);
    item.UnitPrice = *price;
    item.Quantity = *quantity;

    double amount = item.Quantity * item.UnitPrice;
    if (*discount != 0) amount = amount - (*discount / 100) * amount;

    auto rate = config_.TaxRates.find(group);
    double total = amount;
    if (wholesale_ && rate != config_.TaxRates.end() && rate->second > 0) {
      const double tax = amount * rate->second;
      total = amount + tax;
      auto rounded = roundToHundredths(total);
      if (!rounded) return fail(amountOutOfRange(total));
      item.TotalAmount = *rounded;
      log().debugf("Wholesale: Added {:.2f}% tax ({:.2f}) to item {}", rate->second * 100, tax,
                   item.Name);
    } else {
      auto rounded = roundToHundredths(total);
      if (!rounded) return fail(amountOutOfRange(total));
      item.TotalAmount = *rounded;
    }
    if (*discount != 0) log().debugf("Applied discount {:.2f}% on item {}", *discount, item.Name);

    total_ += item.TotalAmount;
    log().debugf("Parsed item: {}, price: {:.2f}, qty: {:.3f}, gtin: {}, amount: {:.2f}", item.Name,
                 item.UnitPrice, item.Quantity, gtinField, item.TotalAmount);
    data().Items.push_back(std::move(item));
    return {};
  }

  Result<void> applyPayment(const INPLine& line) {
    const auto& f = line.fields;
    // An empty code field drops the whole record, amount included. A field of blanks gets past
    // this test and counts as code 0 below.
    if (f.size() < kPaymentFields || f[1].empty()) return {};
    const std::string code(trimSpace(f[1]));
    // A code outside 0 to 3 matches no branch and leaves the type from the config or from an
    // earlier T record.
    if (code.empty() || code == "0") {
      paymentType_ = "Cash";
    } else if (code == "1") {
      paymentType_ = "Card";
    } else if (code == "2") {
      paymentType_ = "Check";
    } else if (code == "3") {
      paymentType_ = "WireTransfer";
    }
    // The amount is read as written, blanks included; a field of blanks
    // alone gives no amount, like an empty one.
    if (f.size() >= 3 && !trimSpace(f[2]).empty()) {
      // The field goes in untrimmed, so " 5.00 " fails here although the same text is accepted as
      // a sale price.
      auto amount = readNumber(line, "payment amount", 2, f[2], 0);
      if (!amount) return fail(amount.error());
      // Replaces the total instead of adding to it: after sales of 10.00, an amount of 12.00 makes
      // the payment 12.00. With several T records the last amount wins, and a sale that follows is
      // added on top.
      total_ = *amount;
    }
    if (paymentType_ != config_.PaymentType) {
      log().logf("Payment type from INP: {} (code: {})", paymentType_, code);
    }
    return {};
  }

  void applyBuyer(const INPLine& line) {
    const auto& f = line.fields;
    if (f.size() < kBuyerFields) return;
    if (auto reference = refundReference(line)) applyRefundReference(*reference);
    const std::string op(trimSpace(f[2]));
    if (f.size() >= 5) {
      const std::string jib(trimSpace(f[4]));
      // Four underscores in a row mark a form field left blank, so they give no buyer. Once set,
      // the flag is never cleared: a later K record without an ID keeps the earlier buyer.
      if (!jib.empty() && jib != "0" && !contains(jib, "____")) {
        data().BuyerID = jib;
        log().logf("Buyer ID (JIB): {}", jib);
        wholesale_ = true;
      }
    }
    logBuyerDetail(f, 5, "Buyer name: ");
    logBuyerDetail(f, 7, "Buyer city: ");
    logBuyerDetail(f, 8, "Buyer address: ");
    // An operator that is empty or "1" keeps the current cashier; "3" gives "Operator 3".
    if (!op.empty() && op != "1") data().Cashier = "Operator " + op;
  }

  // Buyer details are shown in the log only; the terminal gets the JIB alone.
  void logBuyerDetail(const std::vector<std::string>& f, size_t index, std::string_view caption) {
    // A K record may end after four fields, while the captions reach index 8, so each index is
    // checked on its own.
    if (f.size() <= index) return;
    if (auto value = trimSpace(f[index]); !value.empty()) {
      log().log(std::string(caption) + std::string(value));
    }
  }

  void applyRefundReference(const std::string& reference) {
    // Set before anything can go wrong: each early return below still leaves a refund, though one
    // without a reference to the original document.
    data().TransactionType = "Refund";
    log().logf("Detected refund with reference number: {}", reference);
    if (config_.InvoiceNumberPrefix.empty()) {
      log().log(
          "WARNING: InvoiceNumberPrefix not set in config - cannot construct full invoice "
          "number for refund");
      return;
    }
    // Going through a number drops leading zeros, so "0012" after the prefix "AB-" becomes
    // "AB-12".
    auto number = parseWholeNumber(reference);
    if (!number) {
      log().logf("WARNING: Could not parse refund number as integer: {}", reference);
      return;
    }
    const std::string full = fmt::format("{}{}", config_.InvoiceNumberPrefix, *number);
    log().logf("Constructing full invoice number: {}", full);
    // Stored before the lookup so that it survives a failed one; a successful lookup replaces it
    // with the number in the response.
    data().ReferentDocumentNumber = full;

    auto details = lookup_(full);
    if (!details) {
      log().logf("WARNING: Could not fetch original invoice details: {}",
                 details.error().message());
      data().ReferentDocumentDT = isoMillisOffset(platform::localNow());
      log().logf("Using current timestamp for refund: {}", data().ReferentDocumentDT);
      return;
    }
    data().ReferentDocumentNumber = details->InvoiceResponse.InvoiceNumber;
    data().ReferentDocumentDT = details->InvoiceResponse.SDCDateTime;
    log().logf("Refund references invoice {} from {}", data().ReferentDocumentNumber,
               data().ReferentDocumentDT);
  }

  void applyVLine(const INPLine& line) {
    auto number = vLineNumber(line);
    if (!number || !inpInvoiceNumber_.empty()) return;
    log().logf("Found invoice number from V line: {}", *number);
    inpInvoiceNumber_ = *number;
  }

  void applyQLine(const INPLine& line) {
    auto q = qLineNumber(line);
    if (!q) return;
    inpInvoiceNumber_ = q->number;
    if (q->refund) {
      data().TransactionType = "Refund";
      log().logf("Found refund invoice number: {}", inpInvoiceNumber_);
    } else {
      log().logf("Found invoice number: {}", inpInvoiceNumber_);
    }
  }

  const Config& config_;
  Logger& log_;
  const InvoiceLookup& lookup_;
  InvoiceRequest request_;
  // Read by each sale as it is applied, which is why the order of K and S records matters.
  bool wholesale_ = false;
  double total_ = 0;
  std::string paymentType_;
  // Serves the log only; it never enters the request.
  std::string inpInvoiceNumber_;
};

}  // namespace

std::optional<double> roundToHundredths(double value) {
  const double shifted = value * 100 + 0.5;
  // Cutting toward zero keeps every value strictly between these bounds
  // inside int32_t; NaN fails both comparisons.
  if (!(shifted > -2147483649.0 && shifted < 2147483648.0)) return std::nullopt;
  // The range check has to come first, since converting a double outside int32_t is undefined
  // behaviour. Example: 0.125 gives 12.5 + 0.5 = 13, so 0.13. The largest result is 21474836.47.
  return static_cast<double>(static_cast<int32_t>(shifted)) / 100;
}

std::string formatGTIN(std::string_view field) {
  std::string digits;
  for (char c : field) {
    // Compares with the ASCII digits directly, so neither the locale nor bytes above 7F matter.
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() > 14) digits.resize(14);
  // The condition also guards the subtraction, which is unsigned and would wrap for more than 8
  // digits. "387-12" has five digits and becomes "00038712".
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits;
}

Result<InvoiceRequest> assembleInvoice(const std::vector<INPLine>& lines, const Config& config,
                                       Logger& log, const InvoiceLookup& lookup) {
  Assembly assembly(config, log, lookup);
  for (const INPLine& line : lines) {
    // A failure returns no partial request, but log lines already written and lookups already made
    // stand.
    if (auto applied = assembly.apply(line); !applied) return fail(applied.error());
  }
  return assembly.finish();
}

std::string backOfficeNumber(const std::vector<INPLine>& lines) {
  // As the assembly reads them: the first V record's number unless a Q
  // record names one, the last Q record's winning.
  std::string number;
  for (const auto& line : lines) {
    if (line.kind == 'V') {
      if (auto v = vLineNumber(line); v && number.empty()) number = *v;
    } else if (line.kind == 'Q') {
      if (auto q = qLineNumber(line)) number = q->number;
    }
  }
  return number;
}

bool needsRefundLookup(const std::vector<INPLine>& lines, const Config& config) {
  // Without a prefix applyRefundReference returns before its lookup, so no K record can cause one.
  if (config.InvoiceNumberPrefix.empty()) return false;
  for (const auto& line : lines) {
    if (line.kind != 'K') continue;
    // Uses the same two tests as the assembly. A change to either side must be made on both, or
    // the caller would be told wrongly whether the lookup will run.
    if (auto reference = refundReference(line); reference && parseWholeNumber(*reference)) {
      return true;
    }
  }
  return false;
}

}  // namespace zrn
