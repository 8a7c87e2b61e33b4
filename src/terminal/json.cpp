#include "terminal/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"

namespace zrn::json {
namespace {

// ------------------------------------------------------------------ UTF-8

constexpr std::string_view kReplacement = utf8::kReplacementBytes;

// The body with every byte that is not valid UTF-8 replaced by U+FFFD, so
// that a stray byte inside a text value reads as U+FFFD instead of failing.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, nearly all of a body, are copied whole.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    utf8::Rune r = utf8::decode(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      out.append(kReplacement);
    }
    i += r.size;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `i`, or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// nlohmann refuses a "\u" escape of a surrogate that is not half of a pair;
// JSON allows it and Go reads it as U+FFFD, so it is rewritten as "\ufffd"
// before parsing. Only escapes inside strings count, and an escaped
// backslash ("\\udc00") starts no escape.
std::string replaceLoneSurrogates(std::string s) {
  if (s.find("\\u") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    const int unit = escapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape, "\uXXXX" included, passes whole.
      const size_t n = unit >= 0 ? 6 : 2;
      out.append(s, i, n);
      i += n;
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = escapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s, i, 12);
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

// ------------------------------------------------------------------ writer

using Json = nlohmann::ordered_json;

template <typename T, typename F>
void putList(Writer& w, const List<T>& list, F&& each) {
  if (list.empty() && !list.emptyArray) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& e : list) each(w, e);
  w.endArray();
}

void putStrings(Writer& w, const List<std::string>& list) {
  putList(w, list, [](Writer& ww, const std::string& s) { ww.string(s); });
}

// A raw JSON value of any kind (the `details` of an error answer).
void putValue(Writer& w, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      w.beginObject();
      for (const auto& [k, v] : j.items()) {
        w.key(k);
        putValue(w, v);
      }
      w.endObject();
      break;
    case Json::value_t::array:
      w.beginArray();
      for (const auto& v : j) putValue(w, v);
      w.endArray();
      break;
    case Json::value_t::string:
      w.string(j.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      w.boolean(j.get<bool>());
      break;
    case Json::value_t::number_integer:
      w.integer(j.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      w.unsignedInteger(j.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      w.number(j.get<double>());
      break;
    default:
      w.null();
      break;
  }
}

void putRaw(Writer& w, const std::string& raw) {
  if (raw.empty()) {
    w.null();
    return;
  }
  Json j = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    w.null();
    return;
  }
  putValue(w, j);
}

void put(Writer& w, const Item& v) {
  w.beginObject();
  w.key("name");
  w.string(v.Name);
  if (!v.GTIN.empty()) {
    w.key("gtin");
    w.string(v.GTIN);
  }
  w.key("labels");
  putStrings(w, v.Labels);
  w.key("totalAmount");
  w.number(v.TotalAmount);
  w.key("unitPrice");
  w.number(v.UnitPrice);
  w.key("quantity");
  w.number(v.Quantity);
  w.endObject();
}

void put(Writer& w, const Payment& v) {
  w.beginObject();
  w.key("amount");
  w.number(v.Amount);
  w.key("paymentType");
  w.string(v.PaymentType);
  w.endObject();
}

void putOptionalText(Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.key(key);
  w.string(value);
}

void put(Writer& w, const InvoiceData& v) {
  w.beginObject();
  w.key("invoiceType");
  w.string(v.InvoiceType);
  w.key("transactionType");
  w.string(v.TransactionType);
  putOptionalText(w, "referentDocumentNumber", v.ReferentDocumentNumber);
  putOptionalText(w, "referentDocumentDT", v.ReferentDocumentDT);
  putOptionalText(w, "buyerId", v.BuyerID);
  putOptionalText(w, "buyerCostCenterId", v.BuyerCostCenterID);
  w.key("payment");
  putList(w, v.Payment, [](Writer& ww, const Payment& p) { put(ww, p); });
  w.key("items");
  putList(w, v.Items, [](Writer& ww, const Item& i) { put(ww, i); });
  w.key("cashier");
  w.string(v.Cashier);
  w.endObject();
}

void put(Writer& w, const TaxItem& v) {
  w.beginObject();
  w.key("amount");
  w.number(v.Amount);
  w.key("categoryName");
  w.string(v.CategoryName);
  w.key("categoryType");
  w.integer(v.CategoryType);
  w.key("label");
  w.string(v.Label);
  w.key("rate");
  w.number(v.Rate);
  w.endObject();
}

void put(Writer& w, const InvoiceResponse& v) {
  const auto text = [&](std::string_view k, const std::string& s) {
    w.key(k);
    w.string(s);
  };
  w.beginObject();
  text("address", v.Address);
  text("businessName", v.BusinessName);
  text("district", v.District);
  text("encryptedInternalData", v.EncryptedInternalData);
  text("invoiceCounter", v.InvoiceCounter);
  text("invoiceCounterExtension", v.InvoiceCounterExtension);
  text("invoiceNumber", v.InvoiceNumber);
  text("journal", v.Journal);
  text("locationName", v.LocationName);
  text("messages", v.Messages);
  text("mrc", v.MRC);
  text("requestedBy", v.RequestedBy);
  text("sdcDateTime", v.SDCDateTime);
  text("signature", v.Signature);
  text("signedBy", v.SignedBy);
  w.key("taxGroupRevision");
  w.integer(v.TaxGroupRevision);
  w.key("taxItems");
  putList(w, v.TaxItems, [](Writer& ww, const TaxItem& t) { put(ww, t); });
  text("tin", v.TIN);
  w.key("totalAmount");
  w.number(v.TotalAmount);
  w.key("totalCounter");
  w.integer(v.TotalCounter);
  w.key("transactionTypeCounter");
  w.integer(v.TransactionTypeCounter);
  text("verificationQRCode", v.VerificationQRCode);
  text("verificationUrl", v.VerificationURL);
  text("invoiceImagePngBase64", v.InvoiceImagePngBase64);
  text("invoiceImagePdfBase64", v.InvoiceImagePdfBase64);
  text("invoiceImageHtml", v.InvoiceImageHtml);
  w.endObject();
}

void put(Writer& w, const ModelStateEntry& v) {
  w.beginObject();
  w.key("property");
  w.string(v.Property);
  w.key("errors");
  putStrings(w, v.Errors);
  w.endObject();
}

void put(Writer& w, const ErrorResponse& v) {
  w.beginObject();
  w.key("message");
  w.string(v.Message);
  w.key("statusCode");
  w.integer(v.StatusCode);
  w.key("details");
  putRaw(w, v.Details);
  if (!v.ModelState.empty()) {
    w.key("modelState");
    putList(w, v.ModelState, [](Writer& ww, const ModelStateEntry& e) { put(ww, e); });
  }
  w.endObject();
}

void put(Writer& w, const POSStatusResponse& v) {
  const auto text = [&](std::string_view k, const std::string& s) {
    w.key(k);
    w.string(s);
  };
  w.beginObject();
  text("tin", v.TIN);
  text("name", v.Name);
  text("address", v.Address);
  text("city", v.City);
  text("country", v.Country);
  text("businessUnitCode", v.BusinessUnitCode);
  text("posSerialNumber", v.POSSerialNumber);
  text("softwareVersion", v.SoftwareVersion);
  w.endObject();
}

void put(Writer& w, const InvoiceRequest& v) {
  w.beginObject();
  w.key("invoiceRequest");
  put(w, v.InvoiceRequest);
  w.endObject();
}

void put(Writer& w, const InvoiceRequestWithOptions& v) {
  w.beginObject();
  w.key("invoiceRequest");
  put(w, v.InvoiceRequest);
  if (v.RenderReceiptImage) {
    w.key("renderReceiptImage");
    w.boolean(true);
  }
  putOptionalText(w, "receiptImageFormat", v.ReceiptImageFormat);
  putOptionalText(w, "receiptLayout", v.ReceiptLayout);
  w.endObject();
}

void put(Writer& w, const InvoiceDetailsResponse& v) {
  w.beginObject();
  w.key("invoiceRequest");
  put(w, v.InvoiceRequest);
  w.key("invoiceResponse");
  put(w, v.InvoiceResponse);
  w.endObject();
}

template <typename T>
std::string writeRecord(const T& v, Style style) {
  Writer w(style);
  put(w, v);
  return w.take();
}

template <typename T>
Result<std::string> encodeRecord(const T& v, Style style) {
  Writer w(style);
  put(w, v);
  if (w.unsupported()) return fail("json: unsupported value: " + *w.unsupported());
  return w.take();
}

// ------------------------------------------------------------------ reader

// Decoding state: the first type error is kept and decoding goes on, so
// that the values around a faulty one are still filled.
struct Decoder {
  std::optional<Error> error;

  void typeError(const Json& j, std::string_view record, std::string_view key,
                 std::string_view type) {
    if (error) return;
    error = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", describe(j),
                              record, key, type));
  }

  static std::string describe(const Json& j) {
    switch (j.type()) {
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return "number " + j.dump();
      case Json::value_t::boolean:
        return "bool";
      default:
        return j.type_name();
    }
  }
};

struct Where {
  std::string_view record;
  std::string_view key;
};

void readText(const Json& j, std::string& into, Decoder& d, Where at) {
  if (j.is_null()) return;
  if (!j.is_string()) return d.typeError(j, at.record, at.key, "string");
  into = j.get<std::string>();
}

void readFloat(const Json& j, double& into, Decoder& d, Where at) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.typeError(j, at.record, at.key, "float64");
  into = j.get<double>();
}

void readInt(const Json& j, int32_t& into, Decoder& d, Where at) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return d.typeError(j, at.record, at.key, "int32");
    }
    into = static_cast<int32_t>(u);
    return;
  }
  if (j.is_number_integer()) {
    const auto i = j.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
      return d.typeError(j, at.record, at.key, "int32");
    }
    into = static_cast<int32_t>(i);
    return;
  }
  d.typeError(j, at.record, at.key, "int32");
}

// A list: null empties it; an array gives it the array's length, elements
// already present decoded over, new ones starting empty.
template <typename T, typename F>
void readList(const Json& j, List<T>& into, Decoder& d, Where at, F&& element) {
  if (j.is_null()) {
    into.clear();
    into.emptyArray = false;
    return;
  }
  if (!j.is_array()) return d.typeError(j, at.record, at.key, "list");
  into.resize(j.size());
  into.emptyArray = j.empty();
  for (size_t i = 0; i < j.size(); ++i) element(j[i], into[i], d);
}

template <typename T>
struct Field {
  std::string_view key;
  void (*read)(const Json&, T&, Decoder&);
};

// Decodes an object over `into`; keys match exactly, else without regard to
// letter case; unknown keys are skipped.
template <typename T>
void readObject(const Json& j, T& into, Decoder& d, std::span<const Field<T>> fields, Where at) {
  if (j.is_null()) return;
  if (!j.is_object()) return d.typeError(j, at.record, at.key, "object");
  for (const auto& [key, value] : j.items()) {
    const Field<T>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (ascii::equalsIgnoringCase(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match) match->read(value, into, d);
  }
}

#define ZRN_TEXT(T, key, field) \
  {key, [](const Json& j, T& v, Decoder& d) { readText(j, v.field, d, {#T, key}); }}
#define ZRN_FLOAT(T, key, field) \
  {key, [](const Json& j, T& v, Decoder& d) { readFloat(j, v.field, d, {#T, key}); }}
#define ZRN_INT(T, key, field) \
  {key, [](const Json& j, T& v, Decoder& d) { readInt(j, v.field, d, {#T, key}); }}

void readStrings(const Json& j, List<std::string>& into, Decoder& d, Where at) {
  readList(j, into, d, at,
           [&](const Json& e, std::string& s, Decoder& dd) { readText(e, s, dd, at); });
}

void readItem(const Json& j, Item& into, Decoder& d, Where at);
void readPayment(const Json& j, Payment& into, Decoder& d, Where at);
void readTaxItem(const Json& j, TaxItem& into, Decoder& d, Where at);
void readModelStateEntry(const Json& j, ModelStateEntry& into, Decoder& d, Where at);

const Field<Item> kItemFields[] = {
    ZRN_TEXT(Item, "name", Name),
    ZRN_TEXT(Item, "gtin", GTIN),
    {"labels",
     [](const Json& j, Item& v, Decoder& d) { readStrings(j, v.Labels, d, {"Item", "labels"}); }},
    ZRN_FLOAT(Item, "totalAmount", TotalAmount),
    ZRN_FLOAT(Item, "unitPrice", UnitPrice),
    ZRN_FLOAT(Item, "quantity", Quantity),
};

const Field<Payment> kPaymentFields[] = {
    ZRN_FLOAT(Payment, "amount", Amount),
    ZRN_TEXT(Payment, "paymentType", PaymentType),
};

const Field<InvoiceData> kInvoiceDataFields[] = {
    ZRN_TEXT(InvoiceData, "invoiceType", InvoiceType),
    ZRN_TEXT(InvoiceData, "transactionType", TransactionType),
    ZRN_TEXT(InvoiceData, "referentDocumentNumber", ReferentDocumentNumber),
    ZRN_TEXT(InvoiceData, "referentDocumentDT", ReferentDocumentDT),
    ZRN_TEXT(InvoiceData, "buyerId", BuyerID),
    ZRN_TEXT(InvoiceData, "buyerCostCenterId", BuyerCostCenterID),
    {"payment",
     [](const Json& j, InvoiceData& v, Decoder& d) {
       Where at{"InvoiceData", "payment"};
       readList(j, v.Payment, d, at,
                [&](const Json& e, Payment& p, Decoder& dd) { readPayment(e, p, dd, at); });
     }},
    {"items",
     [](const Json& j, InvoiceData& v, Decoder& d) {
       Where at{"InvoiceData", "items"};
       readList(j, v.Items, d, at,
                [&](const Json& e, Item& i, Decoder& dd) { readItem(e, i, dd, at); });
     }},
    ZRN_TEXT(InvoiceData, "cashier", Cashier),
};

const Field<TaxItem> kTaxItemFields[] = {
    ZRN_FLOAT(TaxItem, "amount", Amount),
    ZRN_TEXT(TaxItem, "categoryName", CategoryName),
    ZRN_INT(TaxItem, "categoryType", CategoryType),
    ZRN_TEXT(TaxItem, "label", Label),
    ZRN_FLOAT(TaxItem, "rate", Rate),
};

const Field<InvoiceResponse> kInvoiceResponseFields[] = {
    ZRN_TEXT(InvoiceResponse, "address", Address),
    ZRN_TEXT(InvoiceResponse, "businessName", BusinessName),
    ZRN_TEXT(InvoiceResponse, "district", District),
    ZRN_TEXT(InvoiceResponse, "encryptedInternalData", EncryptedInternalData),
    ZRN_TEXT(InvoiceResponse, "invoiceCounter", InvoiceCounter),
    ZRN_TEXT(InvoiceResponse, "invoiceCounterExtension", InvoiceCounterExtension),
    ZRN_TEXT(InvoiceResponse, "invoiceNumber", InvoiceNumber),
    ZRN_TEXT(InvoiceResponse, "journal", Journal),
    ZRN_TEXT(InvoiceResponse, "locationName", LocationName),
    ZRN_TEXT(InvoiceResponse, "messages", Messages),
    ZRN_TEXT(InvoiceResponse, "mrc", MRC),
    ZRN_TEXT(InvoiceResponse, "requestedBy", RequestedBy),
    ZRN_TEXT(InvoiceResponse, "sdcDateTime", SDCDateTime),
    ZRN_TEXT(InvoiceResponse, "signature", Signature),
    ZRN_TEXT(InvoiceResponse, "signedBy", SignedBy),
    ZRN_INT(InvoiceResponse, "taxGroupRevision", TaxGroupRevision),
    {"taxItems",
     [](const Json& j, InvoiceResponse& v, Decoder& d) {
       Where at{"InvoiceResponse", "taxItems"};
       readList(j, v.TaxItems, d, at,
                [&](const Json& e, TaxItem& t, Decoder& dd) { readTaxItem(e, t, dd, at); });
     }},
    ZRN_TEXT(InvoiceResponse, "tin", TIN),
    ZRN_FLOAT(InvoiceResponse, "totalAmount", TotalAmount),
    ZRN_INT(InvoiceResponse, "totalCounter", TotalCounter),
    ZRN_INT(InvoiceResponse, "transactionTypeCounter", TransactionTypeCounter),
    ZRN_TEXT(InvoiceResponse, "verificationQRCode", VerificationQRCode),
    ZRN_TEXT(InvoiceResponse, "verificationUrl", VerificationURL),
    ZRN_TEXT(InvoiceResponse, "invoiceImagePngBase64", InvoiceImagePngBase64),
    ZRN_TEXT(InvoiceResponse, "invoiceImagePdfBase64", InvoiceImagePdfBase64),
    ZRN_TEXT(InvoiceResponse, "invoiceImageHtml", InvoiceImageHtml),
};

const Field<ModelStateEntry> kModelStateEntryFields[] = {
    ZRN_TEXT(ModelStateEntry, "property", Property),
    {"errors", [](const Json& j, ModelStateEntry& v,
                  Decoder& d) { readStrings(j, v.Errors, d, {"ModelStateEntry", "errors"}); }},
};

const Field<ErrorResponse> kErrorResponseFields[] = {
    ZRN_TEXT(ErrorResponse, "message", Message),
    ZRN_INT(ErrorResponse, "statusCode", StatusCode),
    {"details", [](const Json& j, ErrorResponse& v, Decoder&) { v.Details = j.dump(); }},
    {"modelState",
     [](const Json& j, ErrorResponse& v, Decoder& d) {
       Where at{"ErrorResponse", "modelState"};
       readList(j, v.ModelState, d, at, [&](const Json& e, ModelStateEntry& m, Decoder& dd) {
         readModelStateEntry(e, m, dd, at);
       });
     }},
};

const Field<POSStatusResponse> kPOSStatusResponseFields[] = {
    ZRN_TEXT(POSStatusResponse, "tin", TIN),
    ZRN_TEXT(POSStatusResponse, "name", Name),
    ZRN_TEXT(POSStatusResponse, "address", Address),
    ZRN_TEXT(POSStatusResponse, "city", City),
    ZRN_TEXT(POSStatusResponse, "country", Country),
    ZRN_TEXT(POSStatusResponse, "businessUnitCode", BusinessUnitCode),
    ZRN_TEXT(POSStatusResponse, "posSerialNumber", POSSerialNumber),
    ZRN_TEXT(POSStatusResponse, "softwareVersion", SoftwareVersion),
};

const Field<InvoiceRequest> kInvoiceRequestFields[] = {
    {"invoiceRequest",
     [](const Json& j, InvoiceRequest& v, Decoder& d) {
       readObject<InvoiceData>(j, v.InvoiceRequest, d, kInvoiceDataFields,
                               {"InvoiceRequest", "invoiceRequest"});
     }},
};

const Field<InvoiceDetailsResponse> kInvoiceDetailsResponseFields[] = {
    {"invoiceRequest",
     [](const Json& j, InvoiceDetailsResponse& v, Decoder& d) {
       readObject<InvoiceData>(j, v.InvoiceRequest, d, kInvoiceDataFields,
                               {"InvoiceDetailsResponse", "invoiceRequest"});
     }},
    {"invoiceResponse",
     [](const Json& j, InvoiceDetailsResponse& v, Decoder& d) {
       readObject<InvoiceResponse>(j, v.InvoiceResponse, d, kInvoiceResponseFields,
                                   {"InvoiceDetailsResponse", "invoiceResponse"});
     }},
};

#undef ZRN_TEXT
#undef ZRN_FLOAT
#undef ZRN_INT

void readItem(const Json& j, Item& into, Decoder& d, Where at) {
  readObject<Item>(j, into, d, kItemFields, at);
}
void readPayment(const Json& j, Payment& into, Decoder& d, Where at) {
  readObject<Payment>(j, into, d, kPaymentFields, at);
}
void readTaxItem(const Json& j, TaxItem& into, Decoder& d, Where at) {
  readObject<TaxItem>(j, into, d, kTaxItemFields, at);
}
void readModelStateEntry(const Json& j, ModelStateEntry& into, Decoder& d, Where at) {
  readObject<ModelStateEntry>(j, into, d, kModelStateEntryFields, at);
}

}  // namespace

bool nestedTooDeep(std::string_view body) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string readableText(std::string_view body) {
  return replaceLoneSurrogates(sanitizeUtf8(body));
}

namespace {

Result<Json> parse(std::string_view body) {
  if (nestedTooDeep(body)) return fail("json: exceeded max depth");
  try {
    return Json::parse(readableText(body));
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the cause.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }
}

// Decodes a whole body into `into`. The first type error is returned after
// every other value was decoded; a syntax error leaves `into` untouched.
template <typename T>
Result<void> decodeOver(std::string_view body, T& into, std::span<const Field<T>> fields,
                        std::string_view record) {
  auto j = parse(body);
  if (!j) return fail(j.error());
  if (!j->is_null() && !j->is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type {}",
                            Decoder::describe(*j), record));
  }
  Decoder d;
  readObject<T>(*j, into, d, fields, {record, ""});
  if (d.error) return fail(*d.error);
  return {};
}

template <typename T>
Result<T> decode(std::string_view body, std::span<const Field<T>> fields, std::string_view record) {
  T v{};
  if (auto r = decodeOver<T>(body, v, fields, record); !r) return fail(r.error());
  return v;
}

}  // namespace

std::string write(const InvoiceRequest& v, Style style) { return writeRecord(v, style); }
std::string write(const InvoiceRequestWithOptions& v, Style style) { return writeRecord(v, style); }
std::string write(const InvoiceResponse& v, Style style) { return writeRecord(v, style); }
std::string write(const ErrorResponse& v, Style style) { return writeRecord(v, style); }
std::string write(const POSStatusResponse& v, Style style) { return writeRecord(v, style); }
std::string write(const InvoiceDetailsResponse& v, Style style) { return writeRecord(v, style); }

Result<std::string> encode(const InvoiceRequest& v, Style style) { return encodeRecord(v, style); }
Result<std::string> encode(const InvoiceRequestWithOptions& v, Style style) {
  return encodeRecord(v, style);
}

Result<InvoiceResponse> readInvoiceResponse(std::string_view body) {
  return decode<InvoiceResponse>(body, kInvoiceResponseFields, "InvoiceResponse");
}

Result<ErrorResponse> readErrorResponse(std::string_view body) {
  auto r = decode<ErrorResponse>(body, kErrorResponseFields, "ErrorResponse");
  if (r && r->Details.empty()) r->Details = "null";
  return r;
}

Result<POSStatusResponse> readPOSStatusResponse(std::string_view body) {
  return decode<POSStatusResponse>(body, kPOSStatusResponseFields, "POSStatusResponse");
}

Result<InvoiceDetailsResponse> readInvoiceDetailsResponse(std::string_view body) {
  return decode<InvoiceDetailsResponse>(body, kInvoiceDetailsResponseFields,
                                        "InvoiceDetailsResponse");
}

Result<InvoiceRequest> readInvoiceRequest(std::string_view body) {
  return decode<InvoiceRequest>(body, kInvoiceRequestFields, "InvoiceRequest");
}

Result<void> readInvoiceRequestOver(std::string_view body, InvoiceRequest& into) {
  return decodeOver<InvoiceRequest>(body, into, kInvoiceRequestFields, "InvoiceRequest");
}

}  // namespace zrn::json
