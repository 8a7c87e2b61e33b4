// The terminal's records as JSON. Each record has one field table (its
// Schema) that gives every key once, in written order; the writer and the
// reader both walk it, so a key cannot be spelled two ways.
#include "terminal/json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"

namespace zrn::json {
namespace {

using Json = nlohmann::ordered_json;

// ------------------------------------------------------------------ decoding state

// Where a value sits, for error texts: the record's name and the key.
struct Where {
  std::string_view record;
  std::string_view key;
};

// Decoding state: the first type error is kept and decoding goes on, so
// that the values around a faulty one are still filled.
struct Decoder {
  std::optional<Error> error;

  // `at` names the innermost record, not the path from the body's root: a 5 given to a text member
  // under Item's key "name" reads "json: cannot unmarshal number 5 into field Item.name of type
  // string". Later calls do nothing, so the error reported is the first in the body's order.
  void typeError(const Json& j, Where at, std::string_view type) {
    if (error) return;
    error = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", describe(j),
                              at.record, at.key, type));
  }

  // Only a number is quoted with its value; text, lists and objects give just their type name,
  // which keeps an error short however large the faulty value is.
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

// ------------------------------------------------------------------ field tables

// One key of a record. `omitted` is null for a key that is always written;
// otherwise it says whether the value is empty (no text, no element, false)
// and the key is left out. Reading requires no key.
template <typename R>
struct Field {
  std::string_view key;
  bool (*omitted)(const R&);
  void (*write)(Writer&, const R&);
  void (*read)(const Json&, R&, Decoder&, Where);
};

// Schema<R>::name names the record in error texts; Schema<R>::fields lists
// its keys in the order they are written.
template <typename R>
struct Schema;

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<List<T>> : std::true_type {};

// Takes a member pointer's type apart to find its record, so that a table entry needs only
// `&Item::Name` to become a Field<Item>. The primary template has no body, so anything but a
// member pointer fails to compile.
template <typename P>
struct MemberOf;
template <typename R, typename V>
struct MemberOf<V R::*> {
  using Record = R;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

// Declared ahead because values and objects call each other: a record's member may be a record or
// a list of records.
template <typename R>
void writeObject(Writer& w, const R& v);
template <typename R>
void readObject(const Json& j, R& into, Decoder& d, Where at);

// ------------------------------------------------------------------ values by kind

template <typename T>
void writeList(Writer& w, const List<T>& list);

// Types are matched exactly, and whatever is left counts as a record. A member of another type,
// such as int64_t, therefore needs a branch here and in readValue; without one the build stops at
// the missing Schema.
template <typename V>
void writeValue(Writer& w, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<V, double>) {
    w.number(v);
  } else if constexpr (std::is_same_v<V, int32_t>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<V, bool>) {
    w.boolean(v);
  } else if constexpr (IsList<V>::value) {
    writeList(w, v);
  } else {
    writeObject(w, v);
  }
}

template <typename T>
void writeList(Writer& w, const List<T>& list) {
  if (list.empty() && !list.emptyArray) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& e : list) writeValue(w, e);
  w.endArray();
}

// A raw JSON value of any kind (the `details` of an error answer).
void writeJsonValue(Writer& w, const Json& j) {
  // Goes through the Writer rather than j.dump(), so that raw values get the same style and
  // escaping as the rest of the body. ordered_json keeps an object's keys in the order they were
  // read.
  switch (j.type()) {
    case Json::value_t::object:
      w.beginObject();
      for (const auto& [k, v] : j.items()) {
        w.key(k);
        writeJsonValue(w, v);
      }
      w.endObject();
      break;
    case Json::value_t::array:
      w.beginArray();
      for (const auto& v : j) writeJsonValue(w, v);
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
    // Kept apart from the signed case because values above the int64_t maximum, such as
    // 18446744073709551615, would not survive as int64_t.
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

void writeRawJson(Writer& w, const std::string& raw) {
  if (raw.empty()) {
    w.null();
    return;
  }
  // With exceptions off, text that is not JSON comes back as a discarded value and is written as
  // null, so one such member does not abort the whole write.
  Json j = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    w.null();
    return;
  }
  writeJsonValue(w, j);
}

void readText(const Json& j, std::string& into, Decoder& d, Where at) {
  // Null is no error and keeps what `into` held: the empty value in a fresh record, the caller's
  // value in readInvoiceRequestOver. The number and bool readers do the same.
  if (j.is_null()) return;
  if (!j.is_string()) return d.typeError(j, at, "string");
  into = j.get<std::string>();
}

void readFloat(const Json& j, double& into, Decoder& d, Where at) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.typeError(j, at, "float64");
  into = j.get<double>();
}

void readInt(const Json& j, int32_t& into, Decoder& d, Where at) {
  if (j.is_null()) return;
  // The unsigned test must come first: nlohmann's is_number_integer is also true for unsigned
  // values, and 18446744073709551615 taken as int64_t would become -1 and pass the range check
  // below. Here 2147483647 is accepted and 2147483648 refused.
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return d.typeError(j, at, "int32");
    }
    into = static_cast<int32_t>(u);
    return;
  }
  if (j.is_number_integer()) {
    const auto i = j.get<int64_t>();
    if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
      return d.typeError(j, at, "int32");
    }
    into = static_cast<int32_t>(i);
    return;
  }
  // Reached by non-numbers and by numbers nlohmann holds as floats, so 2.0 and 1e3 are refused
  // although their values are whole.
  d.typeError(j, at, "int32");
}

void readBool(const Json& j, bool& into, Decoder& d, Where at) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return d.typeError(j, at, "bool");
  into = j.get<bool>();
}

template <typename T>
void readList(const Json& j, List<T>& into, Decoder& d, Where at);

// Reads `j` over `into`; a type error names `at`, the key holding the value
// (for a list's elements, the list's key).
template <typename V>
void readValue(const Json& j, V& into, Decoder& d, Where at) {
  if constexpr (std::is_same_v<V, std::string>) {
    readText(j, into, d, at);
  } else if constexpr (std::is_same_v<V, double>) {
    readFloat(j, into, d, at);
  } else if constexpr (std::is_same_v<V, int32_t>) {
    readInt(j, into, d, at);
  } else if constexpr (std::is_same_v<V, bool>) {
    readBool(j, into, d, at);
  } else if constexpr (IsList<V>::value) {
    readList(j, into, d, at);
  } else {
    readObject(j, into, d, at);
  }
}

// A list: null empties it; an array gives it the array's length, elements
// already present decoded over, new ones starting empty.
template <typename T>
void readList(const Json& j, List<T>& into, Decoder& d, Where at) {
  // Unlike a text or number, which null leaves alone, a list loses its elements and its [] mark,
  // so it is written as null again.
  if (j.is_null()) {
    into.clear();
    into.emptyArray = false;
    return;
  }
  if (!j.is_array()) return d.typeError(j, at, "list");
  // With two elements held and three in the body, the first two are decoded over and the third
  // starts empty; with one in the body, the second held element is dropped. Keys absent from an
  // element thus keep the value held before at that index.
  into.resize(j.size());
  into.emptyArray = j.empty();
  for (size_t i = 0; i < j.size(); ++i) readValue(j[i], into[i], d, at);
}

// Works for bool and for types with empty(); a number member given to omittedWhenEmpty does not
// compile. A list's emptyArray is not looked at, so a list read as [] is left out too when its key
// may be omitted.
template <typename V>
bool isEmpty(const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else {
    return v.empty();
  }
}

// ------------------------------------------------------------------ table entries

template <auto M>
void writeMember(Writer& w, const RecordOf<M>& r) {
  writeValue(w, r.*M);
}
template <auto M>
void readMember(const Json& j, RecordOf<M>& r, Decoder& d, Where at) {
  readValue(j, r.*M, d, at);
}
template <auto M>
bool memberEmpty(const RecordOf<M>& r) {
  return isEmpty(r.*M);
}
template <auto M>
void writeRawMember(Writer& w, const RecordOf<M>& r) {
  writeRawJson(w, r.*M);
}
template <auto M>
void readRawMember(const Json& j, RecordOf<M>& r, Decoder&, Where) {
  // No null or type check, unlike the other readers: a JSON null is stored as the text "null", and
  // any kind of value is accepted. Numbers are rendered anew, so 1e2 is stored as 100.0.
  r.*M = j.dump();
}

// A key always written.
template <auto M>
constexpr Field<RecordOf<M>> field(std::string_view key) {
  return {key, nullptr, &writeMember<M>, &readMember<M>};
}
// A key left out when its value is empty.
template <auto M>
constexpr Field<RecordOf<M>> omittedWhenEmpty(std::string_view key) {
  return {key, &memberEmpty<M>, &writeMember<M>, &readMember<M>};
}
// A text member holding the raw JSON of any value: read as its compact
// text, written back as JSON (null when empty or not JSON).
template <auto M>
constexpr Field<RecordOf<M>> rawJson(std::string_view key) {
  return {key, nullptr, &writeRawMember<M>, &readRawMember<M>};
}

// ------------------------------------------------------------------ the records

template <>
struct Schema<Item> {
  static constexpr std::string_view name = "Item";
  // Array order is output order, so moving an entry changes the written body but not what is read.
  static constexpr Field<Item> fields[] = {
      field<&Item::Name>("name"),           omittedWhenEmpty<&Item::GTIN>("gtin"),
      field<&Item::Labels>("labels"),       field<&Item::TotalAmount>("totalAmount"),
      field<&Item::UnitPrice>("unitPrice"), field<&Item::Quantity>("quantity"),
  };
};

template <>
struct Schema<Payment> {
  static constexpr std::string_view name = "Payment";
  static constexpr Field<Payment> fields[] = {
      field<&Payment::Amount>("amount"),
      field<&Payment::PaymentType>("paymentType"),
  };
};

template <>
struct Schema<InvoiceData> {
  static constexpr std::string_view name = "InvoiceData";
  static constexpr Field<InvoiceData> fields[] = {
      field<&InvoiceData::InvoiceType>("invoiceType"),
      field<&InvoiceData::TransactionType>("transactionType"),
      omittedWhenEmpty<&InvoiceData::ReferentDocumentNumber>("referentDocumentNumber"),
      omittedWhenEmpty<&InvoiceData::ReferentDocumentDT>("referentDocumentDT"),
      omittedWhenEmpty<&InvoiceData::BuyerID>("buyerId"),
      omittedWhenEmpty<&InvoiceData::BuyerCostCenterID>("buyerCostCenterId"),
      field<&InvoiceData::Payment>("payment"),
      field<&InvoiceData::Items>("items"),
      field<&InvoiceData::Cashier>("cashier"),
  };
};

template <>
struct Schema<InvoiceRequest> {
  static constexpr std::string_view name = "InvoiceRequest";
  static constexpr Field<InvoiceRequest> fields[] = {
      field<&InvoiceRequest::InvoiceRequest>("invoiceRequest"),
  };
};

// Only ever written, so it needs no name for reading errors.
template <>
struct Schema<InvoiceRequestWithOptions> {
  // With all three options empty the body has "invoiceRequest" as its only key, as an
  // InvoiceRequest's body does.
  static constexpr Field<InvoiceRequestWithOptions> fields[] = {
      field<&InvoiceRequestWithOptions::InvoiceRequest>("invoiceRequest"),
      omittedWhenEmpty<&InvoiceRequestWithOptions::RenderReceiptImage>("renderReceiptImage"),
      omittedWhenEmpty<&InvoiceRequestWithOptions::ReceiptImageFormat>("receiptImageFormat"),
      omittedWhenEmpty<&InvoiceRequestWithOptions::ReceiptLayout>("receiptLayout"),
  };
};

template <>
struct Schema<TaxItem> {
  static constexpr std::string_view name = "TaxItem";
  static constexpr Field<TaxItem> fields[] = {
      field<&TaxItem::Amount>("amount"),
      field<&TaxItem::CategoryName>("categoryName"),
      field<&TaxItem::CategoryType>("categoryType"),
      field<&TaxItem::Label>("label"),
      field<&TaxItem::Rate>("rate"),
  };
};

template <>
struct Schema<InvoiceResponse> {
  using R = InvoiceResponse;
  static constexpr std::string_view name = "InvoiceResponse";
  static constexpr Field<R> fields[] = {
      field<&R::Address>("address"),
      field<&R::BusinessName>("businessName"),
      field<&R::District>("district"),
      field<&R::EncryptedInternalData>("encryptedInternalData"),
      field<&R::InvoiceCounter>("invoiceCounter"),
      field<&R::InvoiceCounterExtension>("invoiceCounterExtension"),
      field<&R::InvoiceNumber>("invoiceNumber"),
      field<&R::Journal>("journal"),
      field<&R::LocationName>("locationName"),
      field<&R::Messages>("messages"),
      field<&R::MRC>("mrc"),
      field<&R::RequestedBy>("requestedBy"),
      field<&R::SDCDateTime>("sdcDateTime"),
      field<&R::Signature>("signature"),
      field<&R::SignedBy>("signedBy"),
      field<&R::TaxGroupRevision>("taxGroupRevision"),
      field<&R::TaxItems>("taxItems"),
      field<&R::TIN>("tin"),
      field<&R::TotalAmount>("totalAmount"),
      field<&R::TotalCounter>("totalCounter"),
      field<&R::TransactionTypeCounter>("transactionTypeCounter"),
      field<&R::VerificationQRCode>("verificationQRCode"),
      field<&R::VerificationURL>("verificationUrl"),
      field<&R::InvoiceImagePngBase64>("invoiceImagePngBase64"),
      field<&R::InvoiceImagePdfBase64>("invoiceImagePdfBase64"),
      field<&R::InvoiceImageHtml>("invoiceImageHtml"),
  };
};

template <>
struct Schema<ModelStateEntry> {
  static constexpr std::string_view name = "ModelStateEntry";
  static constexpr Field<ModelStateEntry> fields[] = {
      field<&ModelStateEntry::Property>("property"),
      field<&ModelStateEntry::Errors>("errors"),
  };
};

template <>
struct Schema<ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr Field<ErrorResponse> fields[] = {
      field<&ErrorResponse::Message>("message"),
      field<&ErrorResponse::StatusCode>("statusCode"),
      rawJson<&ErrorResponse::Details>("details"),
      omittedWhenEmpty<&ErrorResponse::ModelState>("modelState"),
  };
};

template <>
struct Schema<POSStatusResponse> {
  using R = POSStatusResponse;
  static constexpr std::string_view name = "POSStatusResponse";
  static constexpr Field<R> fields[] = {
      field<&R::TIN>("tin"),
      field<&R::Name>("name"),
      field<&R::Address>("address"),
      field<&R::City>("city"),
      field<&R::Country>("country"),
      field<&R::BusinessUnitCode>("businessUnitCode"),
      field<&R::POSSerialNumber>("posSerialNumber"),
      field<&R::SoftwareVersion>("softwareVersion"),
  };
};

template <>
struct Schema<InvoiceDetailsResponse> {
  static constexpr std::string_view name = "InvoiceDetailsResponse";
  static constexpr Field<InvoiceDetailsResponse> fields[] = {
      field<&InvoiceDetailsResponse::InvoiceRequest>("invoiceRequest"),
      field<&InvoiceDetailsResponse::InvoiceResponse>("invoiceResponse"),
  };
};

// ------------------------------------------------------------------ walkers

template <typename R>
void writeObject(Writer& w, const R& v) {
  w.beginObject();
  for (const Field<R>& f : Schema<R>::fields) {
    // The pointer itself is tested first, since field() and rawJson() leave it null. A record with
    // every key left out is written as {}.
    if (f.omitted && f.omitted(v)) continue;
    w.key(f.key);
    f.write(w, v);
  }
  w.endObject();
}

// The field a key names: matched exactly, else without regard to letter
// case; null for a key the record does not have.
template <typename R>
const Field<R>* findField(std::string_view key) {
  // Two passes, so that an exact match anywhere in the table wins over a looser match earlier in
  // it. "TotalAmount" finds `totalAmount` in the second pass. The pointer returned stays valid
  // because the table is static.
  for (const Field<R>& f : Schema<R>::fields) {
    if (f.key == key) return &f;
  }
  for (const Field<R>& f : Schema<R>::fields) {
    if (ascii::equalsIgnoringCase(f.key, key)) return &f;
  }
  return nullptr;
}

// Decodes an object over `into`; unknown keys are skipped.
template <typename R>
void readObject(const Json& j, R& into, Decoder& d, Where at) {
  if (j.is_null()) return;
  if (!j.is_object()) return d.typeError(j, at, "object");
  // Members are taken in body order, so of the keys "TIN" and "tin", which both find the field
  // `tin`, the later one is decoded over the earlier.
  for (const auto& [key, value] : j.items()) {
    if (const Field<R>* f = findField<R>(key)) f->read(value, into, d, {Schema<R>::name, f->key});
  }
}

template <typename R>
std::string writeBody(const R& v, Style style) {
  Writer w(style);
  writeObject(w, v);
  return w.take();
}

template <typename R>
Result<std::string> encodeBody(const R& v, Style style) {
  Writer w(style);
  writeObject(w, v);
  // The Writer notes a float without a JSON form while it writes, so the question comes after
  // writeObject; on failure the finished text is dropped.
  if (w.unsupported()) return fail("json: unsupported value: " + *w.unsupported());
  return w.take();
}

Result<Json> parse(std::string_view body) {
  // The depth check comes before the parser builds a value tree, because the walks over that tree
  // recurse once per level. The repairs of readableText follow, since nlohmann throws on invalid
  // UTF-8 and on lone surrogates.
  if (nestedTooDeep(body)) return fail("json: exceeded max depth");
  try {
    return Json::parse(readableText(body));
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the cause.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // `what` points into the exception, so the text is copied before the handler ends.
    return fail(std::string(what));
  }
}

// Decodes a whole body into `into`. The first type error is returned after
// every other value was decoded; a syntax error leaves `into` untouched.
template <typename R>
Result<void> decodeOver(std::string_view body, R& into) {
  auto j = parse(body);
  if (!j) return fail(j.error());
  // A null body passes and changes nothing, as readObject returns at once. Other non-objects are
  // refused: for readInvoiceRequest, a body of 5 gives "json: cannot unmarshal number 5 into value
  // of type InvoiceRequest".
  if (!j->is_null() && !j->is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type {}",
                            Decoder::describe(*j), Schema<R>::name));
  }
  Decoder d;
  readObject(*j, into, d, {Schema<R>::name, ""});
  if (d.error) return fail(*d.error);
  return {};
}

template <typename R>
Result<R> decode(std::string_view body) {
  // The braces zero plain numbers and flags, so a missing key reads as empty instead of
  // indeterminate. On a type error the partly filled record is dropped here; only a direct caller
  // of decodeOver gets to see it.
  R v{};
  if (auto r = decodeOver(body, v); !r) return fail(r.error());
  return v;
}

}  // namespace

// The templates are instantiated here for each record, which keeps nlohmann and the field tables
// out of the header. A further record needs a Schema and its own overload.
std::string write(const InvoiceRequest& v, Style style) { return writeBody(v, style); }
std::string write(const InvoiceRequestWithOptions& v, Style style) { return writeBody(v, style); }
std::string write(const InvoiceResponse& v, Style style) { return writeBody(v, style); }
std::string write(const ErrorResponse& v, Style style) { return writeBody(v, style); }
std::string write(const POSStatusResponse& v, Style style) { return writeBody(v, style); }
std::string write(const InvoiceDetailsResponse& v, Style style) { return writeBody(v, style); }

Result<std::string> encode(const InvoiceRequest& v, Style style) { return encodeBody(v, style); }
Result<std::string> encode(const InvoiceRequestWithOptions& v, Style style) {
  return encodeBody(v, style);
}

Result<InvoiceResponse> readInvoiceResponse(std::string_view body) {
  return decode<InvoiceResponse>(body);
}

Result<ErrorResponse> readErrorResponse(std::string_view body) {
  auto r = decode<ErrorResponse>(body);
  // Details is still empty only when the body had no such key or was itself null, since
  // readRawMember stores some text for any value, two quotes for an empty string. Storing "null"
  // makes a missing key and an explicit null look alike to callers.
  if (r && r->Details.empty()) r->Details = "null";
  return r;
}

Result<POSStatusResponse> readPOSStatusResponse(std::string_view body) {
  return decode<POSStatusResponse>(body);
}

Result<InvoiceDetailsResponse> readInvoiceDetailsResponse(std::string_view body) {
  return decode<InvoiceDetailsResponse>(body);
}

Result<InvoiceRequest> readInvoiceRequest(std::string_view body) {
  return decode<InvoiceRequest>(body);
}

Result<void> readInvoiceRequestOver(std::string_view body, InvoiceRequest& into) {
  // Skips decode's fresh record, so what the caller filled in beforehand serves as defaults: a
  // body of {} changes nothing, while {"invoiceRequest":{"cashier":null}} keeps a cashier text
  // already set.
  return decodeOver(body, into);
}

}  // namespace zrn::json
