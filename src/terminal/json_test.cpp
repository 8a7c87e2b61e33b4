/*
 * Checks both directions of the JSON code for the terminal records: the exact text that write,
 * encode, appendString and appendNumber give, and what the read functions accept, refuse and
 * store. sampleRequest supplies a small filled request that many tests copy and change, while
 * fullInvoiceData and fullInvoiceResponse feed the round trips, where a record is written, read
 * and written again. Texts are mostly compared whole, so key order, escapes, indentation and
 * number spelling are all pinned. A change to the writer therefore usually needs a matching change
 * in the expected literals here.
 */
#include "terminal/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zrn::json {
namespace {

// The two bytes are the UTF-8 form of U+0415. The writer passes such letters through unescaped, so
// expected texts splice in these same bytes.
const std::string kE = "\xD0\x95";  // Cyrillic capital Ie, a tax label

InvoiceRequest sampleRequest() {
  InvoiceRequest r;
  // The member has the same name as its enclosing type. C++ allows that only while the type
  // declares no constructor of its own, so adding one would stop this from compiling.
  auto& d = r.InvoiceRequest;
  d.InvoiceType = "Normal";
  d.TransactionType = "Sale";
  // Designated initializers have to follow the declaration order of the fields, so reordering the
  // struct breaks initializers like this one.
  d.Payment.push_back({.Amount = 100.0, .PaymentType = "Cash"});
  Item item;
  item.Name = "Salt & Pepper";
  item.Labels.push_back(kE);
  item.TotalAmount = 100.0;
  item.UnitPrice = 0.1 + 0.2;
  item.Quantity = 2;
  d.Items.push_back(item);
  d.Cashier = "Agent";
  return r;
}

// The default style indents by two spaces and puts no line break after the closing brace. Whole
// amounts print without a decimal point, so 100.0 becomes 100.
TEST(JsonWrite, InvoiceRequestIndentedOmitsEmptyOptionalKeys) {
  EXPECT_EQ(write(sampleRequest()),
            "{\n"
            "  \"invoiceRequest\": {\n"
            "    \"invoiceType\": \"Normal\",\n"
            "    \"transactionType\": \"Sale\",\n"
            "    \"payment\": [\n"
            "      {\n"
            "        \"amount\": 100,\n"
            "        \"paymentType\": \"Cash\"\n"
            "      }\n"
            "    ],\n"
            "    \"items\": [\n"
            "      {\n"
            "        \"name\": \"Salt \\u0026 Pepper\",\n"
            "        \"labels\": [\n"
            "          \"" +
                kE +
                "\"\n"
                "        ],\n"
                "        \"totalAmount\": 100,\n"
                "        \"unitPrice\": 0.30000000000000004,\n"
                "        \"quantity\": 2\n"
                "      }\n"
                "    ],\n"
                "    \"cashier\": \"Agent\"\n"
                "  }\n"
                "}");
}

// Fills the keys that the sample leaves out, which pins where they appear: the referent and buyer
// keys between transactionType and payment, and gtin between name and labels. The compact style
// puts no blanks or line breaks between tokens.
TEST(JsonWrite, InvoiceRequestWithAllOptionalKeysCompact) {
  InvoiceRequest r = sampleRequest();
  auto& d = r.InvoiceRequest;
  d.TransactionType = "Refund";
  d.ReferentDocumentNumber = "AB12-CD34-7";
  d.ReferentDocumentDT = "2025-03-14T09:26:53.041+01:00";
  d.BuyerID = "VP:4200000000000";
  d.BuyerCostCenterID = "CC1";
  d.Items[0].GTIN = "12345678";
  EXPECT_EQ(write(r, Style::Compact),
            "{\"invoiceRequest\":{\"invoiceType\":\"Normal\",\"transactionType\":\"Refund\","
            "\"referentDocumentNumber\":\"AB12-CD34-7\","
            "\"referentDocumentDT\":\"2025-03-14T09:26:53.041+01:00\","
            "\"buyerId\":\"VP:4200000000000\",\"buyerCostCenterId\":\"CC1\","
            "\"payment\":[{\"amount\":100,\"paymentType\":\"Cash\"}],"
            "\"items\":[{\"name\":\"Salt \\u0026 Pepper\",\"gtin\":\"12345678\",\"labels\":[\"" +
                kE +
                "\"],\"totalAmount\":100,\"unitPrice\":0.30000000000000004,\"quantity\":2}],"
                "\"cashier\":\"Agent\"}}");
}

// A list has two empty states that must not be mixed up. One that was never filled writes null,
// while one read from [] remembers that and writes []. The first half covers the untouched state,
// the second reads [] both at the top (payment) and inside an item (labels).
TEST(JsonWrite, EmptyListsAreNullUnlessReadAsEmptyArray) {
  InvoiceRequest r;
  EXPECT_EQ(write(r),
            "{\n"
            "  \"invoiceRequest\": {\n"
            "    \"invoiceType\": \"\",\n"
            "    \"transactionType\": \"\",\n"
            "    \"payment\": null,\n"
            "    \"items\": null,\n"
            "    \"cashier\": \"\"\n"
            "  }\n"
            "}");

  // The body names few keys on purpose of the check below: absent texts come back as "" and absent
  // numbers as 0, while empty optional keys such as gtin stay out of the text.
  auto read =
      readInvoiceRequest(R"({"invoiceRequest":{"payment":[],"items":[{"name":"x","labels":[]}]}})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(write(*read, Style::Compact),
            "{\"invoiceRequest\":{\"invoiceType\":\"\",\"transactionType\":\"\",\"payment\":[],"
            "\"items\":[{\"name\":\"x\",\"labels\":[],\"totalAmount\":0,\"unitPrice\":0,"
            "\"quantity\":0}],\"cashier\":\"\"}}");
  // Indented, an empty array stays on its line.
  EXPECT_NE(write(*read).find("\"payment\": [],\n"), std::string::npos);
}

// The carried request is written first as a nested object and the option keys follow it on the
// root level.
TEST(JsonWrite, InvoiceRequestWithOptions) {
  InvoiceRequestWithOptions o;
  o.InvoiceRequest.InvoiceType = "Normal";
  o.RenderReceiptImage = true;
  o.ReceiptImageFormat = "Pdf";
  o.ReceiptLayout = "Slip";
  EXPECT_EQ(write(o),
            "{\n"
            "  \"invoiceRequest\": {\n"
            "    \"invoiceType\": \"Normal\",\n"
            "    \"transactionType\": \"\",\n"
            "    \"payment\": null,\n"
            "    \"items\": null,\n"
            "    \"cashier\": \"\"\n"
            "  },\n"
            "  \"renderReceiptImage\": true,\n"
            "  \"receiptImageFormat\": \"Pdf\",\n"
            "  \"receiptLayout\": \"Slip\"\n"
            "}");

  // Clearing the format has to remove the key together with its comma, so renderReceiptImage is
  // followed directly by receiptLayout.
  o.ReceiptImageFormat.clear();
  const std::string without = write(o, Style::Compact);
  EXPECT_EQ(without.find("receiptImageFormat"), std::string::npos);
  EXPECT_NE(without.find("\"renderReceiptImage\":true,\"receiptLayout\":\"Slip\"}"),
            std::string::npos);

  // With the flag false and both texts empty, no option key may be left. The text then ends with
  // the closing quote of the empty cashier and two braces, one for the request and one for the
  // root; a written false would end in "e}" instead.
  o.RenderReceiptImage = false;
  o.ReceiptLayout.clear();
  EXPECT_EQ(write(o, Style::Compact).substr(write(o, Style::Compact).size() - 3), "\"}}");
}

// Unlike the request, the response has no optional keys. A default record still writes its texts
// as "", its numbers as 0 and its untouched tax list as null, so a field added to the writer has
// to be added here at the same position.
TEST(JsonWrite, InvoiceResponseWritesAll26KeysInOrder) {
  EXPECT_EQ(write(InvoiceResponse{}),
            "{\n"
            "  \"address\": \"\",\n"
            "  \"businessName\": \"\",\n"
            "  \"district\": \"\",\n"
            "  \"encryptedInternalData\": \"\",\n"
            "  \"invoiceCounter\": \"\",\n"
            "  \"invoiceCounterExtension\": \"\",\n"
            "  \"invoiceNumber\": \"\",\n"
            "  \"journal\": \"\",\n"
            "  \"locationName\": \"\",\n"
            "  \"messages\": \"\",\n"
            "  \"mrc\": \"\",\n"
            "  \"requestedBy\": \"\",\n"
            "  \"sdcDateTime\": \"\",\n"
            "  \"signature\": \"\",\n"
            "  \"signedBy\": \"\",\n"
            "  \"taxGroupRevision\": 0,\n"
            "  \"taxItems\": null,\n"
            "  \"tin\": \"\",\n"
            "  \"totalAmount\": 0,\n"
            "  \"totalCounter\": 0,\n"
            "  \"transactionTypeCounter\": 0,\n"
            "  \"verificationQRCode\": \"\",\n"
            "  \"verificationUrl\": \"\",\n"
            "  \"invoiceImagePngBase64\": \"\",\n"
            "  \"invoiceImagePdfBase64\": \"\",\n"
            "  \"invoiceImageHtml\": \"\"\n"
            "}");
}

TEST(JsonWrite, InvoiceResponseRoundTripKeepsEveryKey) {
  const std::string body =
      "{\"address\":\"Main 1\",\"businessName\":\"Shop\",\"district\":\"D\","
      "\"encryptedInternalData\":\"ENC\",\"invoiceCounter\":\"12/34\xD0\x9F\xD0\x9F\","
      "\"invoiceCounterExtension\":\"\xD0\x9F\xD0\x9F\",\"invoiceNumber\":\"AB-1\","
      "\"journal\":\"line1\\nline2\\n\",\"locationName\":\"L\",\"messages\":\"OK\",\"mrc\":\"M\","
      "\"requestedBy\":\"R\",\"sdcDateTime\":\"2025-03-14T09:26:53.123+01:00\","
      "\"signature\":\"S\",\"signedBy\":\"SB\",\"taxGroupRevision\":3,"
      "\"taxItems\":[{\"amount\":14.53,\"categoryName\":\"VAT\",\"categoryType\":0,"
      "\"label\":\"\xD0\x95\",\"rate\":17}],\"tin\":\"4200000000000\",\"totalAmount\":100,"
      "\"totalCounter\":34,\"transactionTypeCounter\":12,\"verificationQRCode\":\"QR\","
      "\"verificationUrl\":\"https://example.invalid/v?a=1\\u0026b=2\","
      "\"invoiceImagePngBase64\":\"iVBO\",\"invoiceImagePdfBase64\":\"JVBE\","
      "\"invoiceImageHtml\":\"\\u003chtml\\u003e\"}";
  auto r = readInvoiceResponse(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(write(*r, Style::Compact), body);

  // Reading requires no key to be present, so a body with nothing but an empty tax list succeeds,
  // and the list is written back as [] rather than null.
  auto empty = readInvoiceResponse(R"({"taxItems":[]})");
  ASSERT_TRUE(empty);
  EXPECT_NE(write(*empty).find("\"taxItems\": [],\n"), std::string::npos);
}

// Details holds JSON text, not a string to be quoted. The indented writer lays it out again at the
// surrounding depth and escapes the < inside it, but keeps its key order, so b stays before a.
TEST(JsonWrite, ErrorResponse) {
  ErrorResponse e;
  e.Message = "Validation failed";
  e.StatusCode = 1500;
  e.Details = R"({"b":[1,2.5,"x<"],"a":{}})";
  EXPECT_EQ(write(e),
            "{\n"
            "  \"message\": \"Validation failed\",\n"
            "  \"statusCode\": 1500,\n"
            "  \"details\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      \"x\\u003c\"\n"
            "    ],\n"
            "    \"a\": {}\n"
            "  }\n"
            "}");

  // Untouched details are written as null, and modelState appears because it has an entry; the
  // record above has none and its text lacks the key.
  ErrorResponse m;
  m.Message = "M";
  m.ModelState.push_back({.Property = "P", .Errors = {}});
  m.ModelState[0].Errors.push_back("E1");
  m.ModelState[0].Errors.push_back("E2");
  EXPECT_EQ(write(m, Style::Compact),
            "{\"message\":\"M\",\"statusCode\":0,\"details\":null,"
            "\"modelState\":[{\"property\":\"P\",\"errors\":[\"E1\",\"E2\"]}]}");
}

// The status record writes its unset texts as "" instead of leaving the keys out. The details
// record nests the request first and the response second, and the text it writes has to be
// readable again.
TEST(JsonWrite, StatusAndDetailsAnswers) {
  POSStatusResponse s;
  s.TIN = "4200000000000";
  s.Name = "Shop";
  s.BusinessUnitCode = "BU1";
  EXPECT_EQ(write(s, Style::Compact),
            "{\"tin\":\"4200000000000\",\"name\":\"Shop\",\"address\":\"\",\"city\":\"\","
            "\"country\":\"\",\"businessUnitCode\":\"BU1\",\"posSerialNumber\":\"\","
            "\"softwareVersion\":\"\"}");

  InvoiceDetailsResponse d;
  d.InvoiceResponse.InvoiceNumber = "AB-1";
  const std::string text = write(d, Style::Compact);
  // A reverse search that starts at position 0 can match only at the very beginning, so the result
  // 0 means that the text starts with this prefix.
  EXPECT_EQ(text.rfind("{\"invoiceRequest\":{\"invoiceType\":\"\",\"transactionType\":\"\","
                       "\"payment\":null,\"items\":null,\"cashier\":\"\"},",
                       0),
            0u);
  EXPECT_NE(text.find(",\"invoiceResponse\":{\"address\":\"\","), std::string::npos);
  auto back = readInvoiceDetailsResponse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->InvoiceResponse.InvoiceNumber, "AB-1");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The length 4 keeps the leading zero byte; without it the string would end there and be empty.
  // The literal after \xFF is split because a hex escape takes in every hex digit that follows, so
  // a directly attached b would become part of the number.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xD0\x90\xD0\x95\xD0\x9A \xC5\xA0 \xF0\x9F\x98\x80",
       "\"\xD0\x90\xD0\x95\xD0\x9A \xC5\xA0 \xF0\x9F\x98\x80\""},
      // Each byte that is not valid UTF-8 becomes one U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // truncated sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                          // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

// Plain notation covers magnitudes from 1e-6 up to just below 1e21, and an exponent is used
// outside that range. The exponent has a plus sign when positive and no leading zero: 1e-7, 1e+21.
TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    const char* out;
  };
  // The cases lie on both sides of each switch: 1e-6 is still 0.000001 while 1e-7 keeps its
  // exponent, and 999999999999999900000, the double next below 1e21, is still written in full. The
  // smallest subnormal and the largest double cover the ends of the range.
  const Case cases[] = {
      {0.0, "0"},
      {100.0, "100"},
      {2.0, "2"},
      {0.5, "0.5"},
      {-12.34, "-12.34"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1.23e-10, "1.23e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendNumber(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// JSON has no spelling for NaN or infinity. encode returns an error that names the value, whereas
// write has no error to give and puts null in its place. Code that must not send such a null needs
// encode.
TEST(JsonWrite, NonFiniteNumberCannotBeEncoded) {
  InvoiceRequest r = sampleRequest();
  r.InvoiceRequest.Items[0].Quantity = std::nan("");
  auto e = encode(r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "json: unsupported value: NaN");
  EXPECT_NE(write(r).find("\"quantity\": null"), std::string::npos);

  // The quantity is set back to 1, which leaves the infinite amount as the only value to refuse.
  // The same check has to work for a request carried inside the options record.
  InvoiceRequestWithOptions o;
  o.InvoiceRequest = r.InvoiceRequest;
  o.InvoiceRequest.Items[0].Quantity = 1;
  o.InvoiceRequest.Payment[0].Amount = -std::numeric_limits<double>::infinity();
  ASSERT_FALSE(encode(o));
  EXPECT_EQ(encode(o).error().message(), "json: unsupported value: -Inf");

  // For finite numbers the two functions must agree, including on the default style, so switching
  // a caller from one to the other does not change the text.
  auto ok = encode(sampleRequest());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, write(sampleRequest()));
}

TEST(JsonRead, KeysMatchExactlyOrIgnoringCaseAndUnknownKeysAreSkipped) {
  // InvoiceNumber and SDCDATETIME differ from the written keys only in case and still match. The
  // unknown key is skipped with its whole nested value, and null leaves mrc at its default instead
  // of failing as a wrong type.
  auto r = readInvoiceResponse(
      R"({"InvoiceNumber":"AB-1","SDCDATETIME":"t","unknown":{"deep":[1,2]},"mrc":null,"TotalAmount":12})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->InvoiceNumber, "AB-1");
  EXPECT_EQ(r->SDCDateTime, "t");
  EXPECT_EQ(r->MRC, "");
  EXPECT_EQ(r->TotalAmount, 12);

  auto s = readPOSStatusResponse(
      R"({"BusinessUnitCode":"BU","posserialnumber":"SN","name":"N","extra":true})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->BusinessUnitCode, "BU");
  EXPECT_EQ(s->POSSerialNumber, "SN");
  EXPECT_EQ(s->Name, "N");
}

// A body of null counts as a record with nothing set. Other values that are not objects are
// refused, and so are blank bodies, broken objects and text that follows a complete object, as in
// "{} x".
TEST(JsonRead, NullBodyIsAnEmptyRecordOtherShapesFail) {
  auto n = readErrorResponse("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Message, "");
  EXPECT_EQ(n->StatusCode, 0);

  for (const char* body :
       {"[]", "\"text\"", "42", "true", "", "   ", "<html>", "{\"message\":", "{} x"}) {
    EXPECT_FALSE(readErrorResponse(body)) << body;
    EXPECT_FALSE(readInvoiceResponse(body)) << body;
    EXPECT_FALSE(readPOSStatusResponse(body)) << body;
  }
  // When the body itself has the wrong shape, the message names the record type; no field is
  // involved yet.
  EXPECT_EQ(readInvoiceResponse("[1]").error().message(),
            "json: cannot unmarshal array into value of type InvoiceResponse");
  EXPECT_NE(readInvoiceResponse("").error().message().find("unexpected end of input"),
            std::string::npos);
}

// Nothing is converted between types: a quoted number does not fill a number, and a number does
// not fill a text. The messages name the JSON kind found, quote the literal if it is a number, and
// then give the record, the key and the expected type.
TEST(JsonRead, StrictTypes) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: reads
  };
  // The status codes sit on both ends of the int32 range and one step beyond each. A wrong list
  // element is reported under the key of its list but with the element's type: the 1 inside errors
  // gives "ModelStateEntry.errors of type string", and the 5 inside modelState gives "of type
  // object".
  const Case cases[] = {
      {R"({"statusCode":1500})", nullptr},
      {R"({"statusCode":-2147483648})", nullptr},
      {R"({"statusCode":2147483647})", nullptr},
      {R"({"statusCode":"1500"})",
       "json: cannot unmarshal string into field ErrorResponse.statusCode of type int32"},
      {R"({"statusCode":2147483648})",
       "json: cannot unmarshal number 2147483648 into field ErrorResponse.statusCode of type "
       "int32"},
      {R"({"statusCode":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field ErrorResponse.statusCode of type "
       "int32"},
      {R"({"statusCode":1.5})",
       "json: cannot unmarshal number 1.5 into field ErrorResponse.statusCode of type int32"},
      {R"({"statusCode":true})",
       "json: cannot unmarshal bool into field ErrorResponse.statusCode of type int32"},
      {R"({"message":12})",
       "json: cannot unmarshal number 12 into field ErrorResponse.message of type string"},
      {R"({"modelState":{}})",
       "json: cannot unmarshal object into field ErrorResponse.modelState of type list"},
      {R"({"modelState":[{"errors":[1]}]})",
       "json: cannot unmarshal number 1 into field ModelStateEntry.errors of type string"},
      {R"({"modelState":[5]})",
       "json: cannot unmarshal number 5 into field ErrorResponse.modelState of type object"},
  };
  for (const auto& c : cases) {
    auto r = readErrorResponse(c.body);
    if (c.error == nullptr) {
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // called on a result that holds a record.
      EXPECT_TRUE(r) << c.body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }

  EXPECT_FALSE(readInvoiceResponse(R"({"totalAmount":"12"})"));
  EXPECT_FALSE(readInvoiceResponse(R"({"taxItems":[{"categoryType":0.5}]})"));
  // An integer field refuses 1e3 although its value is whole, while the double field below accepts
  // the same literal. 1e400 is refused there because it exceeds the range of a double.
  EXPECT_FALSE(readInvoiceResponse(R"({"totalCounter":1e3})"));
  EXPECT_TRUE(readInvoiceResponse(R"({"totalAmount":1e3,"taxItems":null})"));
  EXPECT_FALSE(readInvoiceResponse(R"({"totalAmount":1e400})"));
  EXPECT_FALSE(readInvoiceDetailsResponse(R"({"invoiceResponse":[]})"));
}

// An absent key and an explicit null both give the text "null", so the two cannot be told apart
// afterwards. Texts keep their quotes and objects keep their key order, z before a, because the
// value is held as JSON and not as a decoded type.
TEST(JsonRead, DetailsOfAnyTypeAreKeptAsRawJson) {
  struct Case {
    const char* body;
    const char* details;
  };
  const Case cases[] = {
      {R"({"message":"m"})", "null"},
      {R"({"details":null})", "null"},
      {R"({"details":"text"})", "\"text\""},
      {R"({"details":12})", "12"},
      {R"({"details":[1,{"z":1,"a":2}]})", R"([1,{"z":1,"a":2}])"},
      {R"({"Details":{"k":false}})", R"({"k":false})"},
  };
  for (const auto& c : cases) {
    auto r = readErrorResponse(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->Details, c.details) << c.body;
  }
}

TEST(JsonRead, AbsurdNestingIsRefusedNotFollowed) {
  // The brackets are balanced, so the body is well-formed and its depth is the only reason to
  // refuse it. A reader that made one call per level could run out of stack here.
  const std::string deep =
      "{\"details\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto r = readErrorResponse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: exceeded max depth");

  // Brackets inside texts do not count; ordinary nesting reads.
  const std::string text = "{\"message\":\"" + std::string(5000, '[') +
                           "\",\"details\":" + std::string(50, '[') + std::string(50, ']') + "}";
  auto ok = readErrorResponse(text);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Message, std::string(5000, '['));
}

TEST(JsonRead, ModelStateAndInvalidUtf8) {
  // The byte FF cannot occur in UTF-8. The reader still accepts the body and stores the three
  // bytes of U+FFFD in its place. The second entry has no errors key, which leaves its list empty.
  auto r = readErrorResponse(
      "{\"message\":\"M\xFF\",\"statusCode\":400,"
      "\"modelState\":[{\"property\":\"P\",\"errors\":[\"E1\",\"E2\"]},{\"property\":\"Q\"}]}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Message, "M\xEF\xBF\xBD");
  ASSERT_EQ(r->ModelState.size(), 2u);
  EXPECT_EQ(r->ModelState[0].Property, "P");
  EXPECT_EQ(r->ModelState[0].Errors, (std::vector<std::string>{"E1", "E2"}));
  EXPECT_TRUE(r->ModelState[1].Errors.empty());
}

TEST(JsonRead, RequestDecodedOverAnother) {
  InvoiceRequest base = sampleRequest();
  base.InvoiceRequest.Items[0].GTIN = "12345678";
  base.InvoiceRequest.BuyerID = "buyer";

  // Decoding changes the record in place, so each part works on its own copy and base stays
  // available for comparison.
  InvoiceRequest r = base;
  ASSERT_TRUE(readInvoiceRequestOver(
      R"({"invoiceRequest":{"cashier":"Ana","buyerId":null,"items":[{"name":"A"},{"name":"B"}],"payment":null}})",
      r));
  const auto& d = r.InvoiceRequest;
  EXPECT_EQ(d.Cashier, "Ana");
  EXPECT_EQ(d.BuyerID, "buyer");  // null keeps a text
  EXPECT_EQ(d.InvoiceType, "Normal");
  EXPECT_TRUE(d.Payment.empty());  // null empties a list
  // The flag stays off, so the emptied list would be written as null again and not as [].
  EXPECT_FALSE(d.Payment.emptyArray);
  ASSERT_EQ(d.Items.size(), 2u);
  EXPECT_EQ(d.Items[0].Name, "A");
  EXPECT_EQ(d.Items[0].GTIN, "12345678");  // first element over the built-in one
  EXPECT_EQ(d.Items[0].Labels, base.InvoiceRequest.Items[0].Labels);
  EXPECT_EQ(d.Items[1].Name, "B");
  EXPECT_EQ(d.Items[1].GTIN, "");  // further elements start empty
  EXPECT_TRUE(d.Items[1].Labels.empty());

  // A type error keeps what could be decoded before and after it.
  InvoiceRequest t = base;
  // The bad value stands between two good ones, which shows that decoding goes on after the first
  // type error. On such an error the caller therefore holds a partly changed record: cashier and
  // transactionType are new, invoiceType is still the old one.
  auto e = readInvoiceRequestOver(
      R"({"invoiceRequest":{"cashier":"Before","invoiceType":5,"transactionType":"After"}})", t);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "json: cannot unmarshal number 5 into field InvoiceData.invoiceType of type string");
  EXPECT_EQ(t.InvoiceRequest.Cashier, "Before");
  EXPECT_EQ(t.InvoiceRequest.InvoiceType, "Normal");
  EXPECT_EQ(t.InvoiceRequest.TransactionType, "After");

  // A body that is not JSON changes nothing.
  InvoiceRequest u = base;
  // Both closing braces are missing, yet the cashier pair itself is complete. That it is not
  // stored shows that a syntax error, unlike a type error, leaves the record as it was.
  ASSERT_FALSE(readInvoiceRequestOver(R"({"invoiceRequest":{"cashier":"X")", u));
  EXPECT_EQ(u.InvoiceRequest.Cashier, "Agent");
}

// Records with every field away from its default, so that a key the writer
// and the reader spelled differently would lose a value on the way back.
InvoiceData fullInvoiceData() {
  InvoiceData d = sampleRequest().InvoiceRequest;
  d.TransactionType = "Refund";
  d.ReferentDocumentNumber = "AB12-CD34-7";
  d.ReferentDocumentDT = "2025-03-14T09:26:53.041+01:00";
  d.BuyerID = "VP:4200000000000";
  d.BuyerCostCenterID = "CC1";
  d.Payment.push_back({.Amount = 0.5, .PaymentType = "Card"});
  d.Items[0].GTIN = "12345678";
  Item bare;
  bare.Name = "Bare";
  bare.Labels.emptyArray = true;  // read as [], written as []
  // This value and the price below fall outside the range of plain notation, so the round trip
  // also passes through the exponent form, negative and positive.
  bare.TotalAmount = -1.25e-9;
  bare.UnitPrice = 1e21;
  bare.Quantity = 3;
  d.Items.push_back(bare);
  return d;
}

InvoiceResponse fullInvoiceResponse() {
  InvoiceResponse r;
  // A text field added to the response has to be added to this list too. Otherwise it keeps its
  // empty default, and the round trip would not notice if its value got lost.
  std::string* texts[] = {&r.Address,
                          &r.BusinessName,
                          &r.District,
                          &r.EncryptedInternalData,
                          &r.InvoiceCounter,
                          &r.InvoiceCounterExtension,
                          &r.InvoiceNumber,
                          &r.Journal,
                          &r.LocationName,
                          &r.Messages,
                          &r.MRC,
                          &r.RequestedBy,
                          &r.SDCDateTime,
                          &r.Signature,
                          &r.SignedBy,
                          &r.TIN,
                          &r.VerificationQRCode,
                          &r.VerificationURL,
                          &r.InvoiceImagePngBase64,
                          &r.InvoiceImagePdfBase64,
                          &r.InvoiceImageHtml};
  int n = 0;
  // Gives every text its own number, "v1 <" to "v21 <" followed by kE and ">", so values that
  // landed under each other's keys would differ. The angle brackets and the Cyrillic letter send
  // both escaped and unescaped characters through each key.
  for (std::string* t : texts) *t = "v" + std::to_string(++n) + " <" + kE + ">";
  r.TaxGroupRevision = 3;
  r.TaxItems.push_back(
      {.Amount = 14.53, .CategoryName = "VAT", .CategoryType = -1, .Label = kE, .Rate = 17});
  r.TotalAmount = 100.01;
  // The largest int32, so the counter must survive at the limit of its type.
  r.TotalCounter = 2147483647;
  r.TransactionTypeCounter = 12;
  return r;
}

// Runs both styles through three checks: the text is readable, the record compares equal, and
// writing it again gives the same text. The last one also catches a list whose null and [] states
// were swapped. The ASSERT leaves only this helper, not the calling test, and needs the void
// return type.
template <typename R>
void expectReadsBack(const R& record, Result<R> (*read)(std::string_view)) {
  for (Style style : {Style::Indented, Style::Compact}) {
    const std::string text = write(record, style);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == record) << text;
    EXPECT_EQ(write(*back, style), text);
  }
}

TEST(JsonRoundTrip, EveryReadRecordReadsBackWhatWasWritten) {
  {
    // The trace lasts until the end of its block, so a failure inside the shared helper names just
    // the record being tested.
    SCOPED_TRACE("InvoiceRequest");
    expectReadsBack(InvoiceRequest{fullInvoiceData()}, readInvoiceRequest);
    // Together with the default request below, this covers both empty states of the two lists: []
    // must come back as [], and null as null.
    InvoiceRequest emptyArrays;
    emptyArrays.InvoiceRequest.Payment.emptyArray = true;
    emptyArrays.InvoiceRequest.Items.emptyArray = true;
    expectReadsBack(emptyArrays, readInvoiceRequest);
    expectReadsBack(InvoiceRequest{}, readInvoiceRequest);
  }
  {
    SCOPED_TRACE("InvoiceResponse");
    expectReadsBack(fullInvoiceResponse(), readInvoiceResponse);
  }
  {
    SCOPED_TRACE("ErrorResponse");
    // 2147483648 does not fit a 32-bit int, so the smallest int32 is built from two values that
    // do. The details are written with < escaped and, when indented, spread over several lines;
    // the comparison expects them back compact and with a plain <.
    ErrorResponse e{.Message = "Validation failed",
                    .StatusCode = -2147483647 - 1,
                    .Details = R"({"b":[1,2.5,"x<"],"a":{},"n":null})",
                    .ModelState = {}};
    e.ModelState.push_back({.Property = "P", .Errors = {}});
    e.ModelState[0].Errors.push_back("E1");
    e.ModelState.push_back({.Property = "Q", .Errors = {}});
    e.ModelState[1].Errors.emptyArray = true;
    expectReadsBack(e, readErrorResponse);
    // Without a model state the key is left out; without details they read as null.
    expectReadsBack(
        ErrorResponse{.Message = "M", .StatusCode = 1, .Details = "null", .ModelState = {}},
        readErrorResponse);
  }
  {
    SCOPED_TRACE("POSStatusResponse");
    expectReadsBack(POSStatusResponse{.TIN = "4200000000000",
                                      .Name = "Shop & Co",
                                      .Address = "Main 1",
                                      .City = "City",
                                      .Country = "BA",
                                      .BusinessUnitCode = "BU1",
                                      .POSSerialNumber = "SN-1",
                                      .SoftwareVersion = "1.2.3"},
                    readPOSStatusResponse);
  }
  {
    SCOPED_TRACE("InvoiceDetailsResponse");
    expectReadsBack(InvoiceDetailsResponse{fullInvoiceData(), fullInvoiceResponse()},
                    readInvoiceDetailsResponse);
  }
}

// The request with options has no reader; the request it carries is the
// same text the plain request writes, and its own keys come after it.
TEST(JsonRoundTrip, RequestWithOptionsCarriesThePlainRequest) {
  InvoiceRequestWithOptions o{.InvoiceRequest = fullInvoiceData(),
                              .RenderReceiptImage = true,
                              .ReceiptImageFormat = "Png",
                              .ReceiptLayout = "Roll"};
  const std::string plain = write(InvoiceRequest{o.InvoiceRequest}, Style::Compact);
  const std::string text = write(o, Style::Compact);
  // Dropping the last character takes away the brace that closes the root, so the option keys can
  // continue the same object.
  EXPECT_EQ(text, plain.substr(0, plain.size() - 1) +
                      R"(,"renderReceiptImage":true,"receiptImageFormat":"Png",)"
                      R"("receiptLayout":"Roll"})");
  // The plain reader skips the three option keys as unknown ones and must still recover the whole
  // request.
  auto back = readInvoiceRequest(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->InvoiceRequest == o.InvoiceRequest);
}

}  // namespace
}  // namespace zrn::json

namespace zrn::json {
namespace {

// A "\u" escape of a surrogate without its other half is valid JSON; it
// reads as U+FFFD, and everything around it as written.
TEST(JsonRead, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string escaped;  // inside the quotes of "messages"
    std::string read;
  } cases[] = {
      {R"(\udc00)", fffd},
      {R"(\ud800)", fffd},
      {R"(\ud800x)", fffd + "x"},
      {R"(\uD800\u0041)", fffd + "A"},
      {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\\udc00)", "\\udc00"},
      {R"(\\\udc00)", "\\" + fffd},
      {R"(a\"\udc00\"b)", "a\"" + fffd + "\"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The second key has a lone half of its own, so the test also shows that a replacement in one
    // text does not disturb the texts after it.
    auto r = readInvoiceResponse(R"({"messages":")" + c.escaped + R"(","invoiceNumber":"\udfff"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Messages, c.read);
    EXPECT_EQ(r->InvoiceNumber, fffd);
  }
  // Outside texts nothing is rewritten: a stray escape stays a syntax error.
  EXPECT_FALSE(readInvoiceResponse(R"({"messages":1\udc00})"));
}

}  // namespace
}  // namespace zrn::json
