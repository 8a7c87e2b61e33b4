/*
 * Runs INP text through decodeINPLines and assembleInvoice and compares the resulting request, its
 * log lines and its error messages with exact expected values. The fixture supplies a test
 * configuration, a logger that captures its lines and a lookup that stands in for the terminal, so
 * no test here needs a network. Most tests are tables of small files: each row is parsed afresh
 * and the log is cleared before it, so a row sees only its own lines. The rounding and GTIN
 * helpers are checked directly, and the last test reads sample files from disk.
 */
#include "inp/invoice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "support/fixtures.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// These two labels are Cyrillic letters (U+0410 and U+0415) that look like Latin A and E. The byte
// escapes keep the difference visible; a Latin letter typed here would make the label comparisons
// fail.
constexpr const char* kLabelA = "\xD0\x90";  // А
constexpr const char* kLabelE = "\xD0\x95";  // Е
// The literal is split because a \x escape takes every hex digit that follows it: "\xA0E" would be
// read as one escape, since E is a hex digit. With the test configuration's mapping, the name
// "{E]ER 1KG" in a file becomes this text.
constexpr const char* kSECER =
    "\xC5\xA0"
    "E\xC4\x86"
    "ER 1KG";  // ŠEĆER 1KG

// The current time as a refund without the terminal's answer carries it.
const std::regex kIsoMillisOffset(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

// The folder of the sample files: from the environment, else beside this
// source file's tree.
std::string examplesDir() {
  // A variable that is set but empty counts as unset.
  if (const char* root = std::getenv("ZRN_SOURCE_DIR"); root && *root) {
    return std::string(root) + "/examples";
  }
  // Works only when the compiler was given a path that contains "/src/inp/", leading slash
  // included. Otherwise rfind gives npos, substr keeps the whole file name, and ZRN_SOURCE_DIR has
  // to be set.
  const std::string here = __FILE__;
  return here.substr(0, here.rfind("/src/inp/")) + "/examples";
}

// GoogleTest builds a new fixture for each TEST_F, so the log and the list of looked-up numbers
// start empty in each test. Within one test, parse() clears the log but not lookedUp_, so a loop
// that checks lookups has to clear that itself.
class ParseTest : public ::testing::Test {
 protected:
  // Parses `content` as K0001.INP with the test configuration, after `edit`.
  Result<InvoiceRequest> parse(const std::string& content,
                               const std::function<void(Config&)>& edit = {}) {
    // The edit runs before decoding because both decoding and assembly are given this
    // configuration: a change of mapping, prefix or default buyer has to be in place for both.
    Config config = testing::testConfig(dir_);
    if (edit) edit(config);
    log_->clear();
    auto lines = decodeINPLines(content, config);
    // A decoding error comes back in the same result as an assembly error, so one table can hold
    // both kinds, as the row with the stray byte does.
    if (!lines) return fail(lines.error());
    return assemble(*lines, config);
  }

  // Wraps lookup_ so that each number asked for is recorded before the answer is given. Tests can
  // then tell "never asked" from "asked and failed". The lambda captures the fixture by reference,
  // which is enough because it is used only during this call.
  Result<InvoiceRequest> assemble(const std::vector<INPLine>& lines, const Config& config) {
    return assembleInvoice(lines, config, logger_, [&](const std::string& number) {
      lookedUp_.push_back(number);
      return lookup_(number);
    });
  }

  // Parses and expects success; the invoice data.
  InvoiceData parseOk(const std::string& content, const std::function<void(Config&)>& edit = {}) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the caller gets an empty InvoiceData and carries
    // on, so tests should assert the size of Items or Payment before indexing.
    auto r = parse(content, edit);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->InvoiceRequest : InvoiceData{};
  }

  // Returns a copy, so the lines a test has saved stay as they were when a later parse clears the
  // log.
  std::vector<std::string> logged() const { return log_->lines(); }
  bool logged(const std::string& line) const { return log_->contains(line); }

  TempDir dir_;  // named in the configuration's folders only
  std::shared_ptr<testing::CapturedLog> log_ = std::make_shared<testing::CapturedLog>();
  // Must stay declared after log_, since members are initialised in declaration order and this
  // initialiser reads log_. The sink holds its own shared pointer, so the captured log lives as
  // long as the logger does.
  Logger logger_{std::string(kAgentLogPrefix), {[log = log_](std::string_view line) {
                   log->add(line);
                   return true;
                 }}};
  // The terminal's answer to a refund reference lookup; by default it cannot
  // be reached.
  InvoiceLookup lookup_ = [](const std::string&) -> Result<InvoiceDetailsResponse> {
    return fail("failed to fetch invoice: connection refused");
  };
  // Full invoice numbers passed to the lookup, in the order asked.
  std::vector<std::string> lookedUp_;
};

// Traces one wholesale sale. First item: 2.00 x 3 = 6.00, less 10% is 5.40, plus 17% tax (0.918,
// logged as 0.92) is 6.318, rounded to 6.32. The second item is in tax group 1, which adds
// nothing: 1.50 x 2 = 3.00. Together they make the 9.32 that the T line pays.
TEST_F(ParseTest, WorkedExampleGivesTheStatedLogAndInvoice) {
  const std::string file =
      "V;BR. RN U PROGRAMU: 1234, 15.01.2025\n"
      "K;0;7;;4401234567890;Firma d.o.o.;;Banja Luka;Glavna 1\n"
      "S;{E]ER 1KG;2.00;3;;;2;;385123;10\n"
      "S;MLIJEKO 1L;1.50;2;;;1;;3871234567890\n"
      "T;1;9.32\n";
  auto d = parseOk(file);
  // ElementsAre fixes the whole log and its order. The tax line comes before the discount line
  // although the tax is taken from the discounted amount: 17% of 5.40 is 0.92, while 17% of 6.00
  // would be 1.02. The item line shows the GTIN as the file has it, 385123; only the request
  // carries the padded form.
  EXPECT_THAT(
      logged(),
      ElementsAre("Found invoice number from V line: 1234", "Buyer ID (JIB): 4401234567890",
                  "Buyer name: Firma d.o.o.", "Buyer city: Banja Luka", "Buyer address: Glavna 1",
                  std::string("Wholesale: Added 17.00% tax (0.92) to item ") + kSECER,
                  std::string("Applied discount 10.00% on item ") + kSECER,
                  std::string("Parsed item: ") + kSECER +
                      ", price: 2.00, qty: 3.000, gtin: 385123, amount: 6.32",
                  "Parsed item: MLIJEKO 1L, price: 1.50, qty: 2.000, gtin: 3871234567890, "
                  "amount: 3.00",
                  "Payment type from INP: Card (code: 1)",
                  "Invoice type: WHOLESALE (B2B) - buyer: 4401234567890",
                  "Parsed invoice: 2 items, total: 9.32, buyer: 4401234567890, "
                  "invoice#: 1234, type: Sale"));
  EXPECT_EQ(d.InvoiceType, "Normal");
  EXPECT_EQ(d.TransactionType, "Sale");
  EXPECT_EQ(d.ReferentDocumentNumber, "");
  EXPECT_EQ(d.ReferentDocumentDT, "");
  EXPECT_EQ(d.BuyerID, "4401234567890");
  EXPECT_EQ(d.BuyerCostCenterID, "");
  ASSERT_EQ(d.Payment.size(), 1u);
  // Exact comparison of doubles works here because a rounded amount is a whole number divided by
  // 100, and 932 / 100 gives the same double as the literal 9.32.
  EXPECT_EQ(d.Payment[0].Amount, 9.32);
  EXPECT_EQ(d.Payment[0].PaymentType, "Card");
  ASSERT_EQ(d.Items.size(), 2u);
  EXPECT_EQ(d.Items[0].Name, kSECER);
  EXPECT_EQ(d.Items[0].GTIN, "00385123");
  EXPECT_THAT(d.Items[0].Labels, ElementsAre(kLabelE));
  EXPECT_EQ(d.Items[0].TotalAmount, 6.32);
  EXPECT_EQ(d.Items[0].UnitPrice, 2);
  EXPECT_EQ(d.Items[0].Quantity, 3);
  EXPECT_EQ(d.Items[1].Name, "MLIJEKO 1L");
  EXPECT_EQ(d.Items[1].GTIN, "3871234567890");
  EXPECT_THAT(d.Items[1].Labels, ElementsAre(kLabelA));
  EXPECT_EQ(d.Items[1].TotalAmount, 3);
  EXPECT_EQ(d.Items[1].UnitPrice, 1.5);
  EXPECT_EQ(d.Items[1].Quantity, 2);
  EXPECT_EQ(d.Cashier, "Operator 7");

  // Pins the exact JSON text. The empty referent and cost centre fields are left out, numbers
  // carry no trailing zeros (2, not 2.00), and the non-ASCII letters appear as plain UTF-8 rather
  // than as escapes.
  EXPECT_EQ(json::write(InvoiceRequest{d}),
            "{\n"
            "  \"invoiceRequest\": {\n"
            "    \"invoiceType\": \"Normal\",\n"
            "    \"transactionType\": \"Sale\",\n"
            "    \"buyerId\": \"4401234567890\",\n"
            "    \"payment\": [\n"
            "      {\n"
            "        \"amount\": 9.32,\n"
            "        \"paymentType\": \"Card\"\n"
            "      }\n"
            "    ],\n"
            "    \"items\": [\n"
            "      {\n"
            "        \"name\": \"" +
                std::string(kSECER) +
                "\",\n"
                "        \"gtin\": \"00385123\",\n"
                "        \"labels\": [\n"
                "          \"" +
                kLabelE +
                "\"\n"
                "        ],\n"
                "        \"totalAmount\": 6.32,\n"
                "        \"unitPrice\": 2,\n"
                "        \"quantity\": 3\n"
                "      },\n"
                "      {\n"
                "        \"name\": \"MLIJEKO 1L\",\n"
                "        \"gtin\": \"3871234567890\",\n"
                "        \"labels\": [\n"
                "          \"" +
                kLabelA +
                "\"\n"
                "        ],\n"
                "        \"totalAmount\": 3,\n"
                "        \"unitPrice\": 1.5,\n"
                "        \"quantity\": 2\n"
                "      }\n"
                "    ],\n"
                "    \"cashier\": \"Operator 7\"\n"
                "  }\n"
                "}");
}

// Each row follows value x 100 + 0.5, cut toward zero. For -2.50 that is -250 + 0.5 = -249.5, cut
// to -249, hence -2.49. For 1.005 the product is slightly below 100.5 in binary, so the sum stays
// under 101 and gives 1.00.
TEST(RoundToHundredths, CutsTowardZeroAfterAddingAHalf) {
  struct Case {
    double in;
    // Empty means that the hundredths do not fit. It also makes the NaN row testable: two empty
    // optionals compare equal, while two NaN values never would. In the -0.006 row the sign of
    // zero is not checked, because -0.0 == 0.
    std::optional<double> out;
  } cases[] = {
      {1.005, 1.00},
      {-2.50, -2.49},
      {-1.006, -1.00},
      {6.318, 6.32},
      {5.4, 5.4},
      {0.1 + 0.2, 0.3},
      {0, 0},
      {-0.004, 0},
      {-0.006, -0.0},
      {21474836.47, 21474836.47},    // largest amount whose hundredths fit 32 bits
      {-21474836.48, -21474836.47},  // -2147483647.5 is cut to -2147483647
      {21474836.48, std::nullopt},
      {-21474836.50, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(roundToHundredths(c.in), c.out) << c.in;
}

// Digits are collected first and the length rule is applied afterwards: "385-1234 5" has exactly
// eight digits and gets no padding, while "123" gets five zeros. In the last row the literal is
// split so that the digits after \xA2 are not read as part of the escape.
TEST(FormatGTIN, KeepsAsciiDigitsPaddedToEightAndCutToFourteen) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "00000000"},
      {"ABC", "00000000"},
      {"123", "00000123"},
      {"385-1234 5", "38512345"},
      {"12345678", "12345678"},
      {"3871234567890", "3871234567890"},
      {"12345678901234", "12345678901234"},
      {"123456789012345", "12345678901234"},
      {"\xD9\xA1\xD9\xA2"
       "12",
       "00000012"},  // Arabic-Indic digits are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(formatGTIN(c.in), c.out) << c.in;
}

// Sale lines: one line per case in a retail or wholesale invoice.
TEST_F(ParseTest, SaleLinePricing) {
  // The buyer's line has to come before the sale line, because tax is added while the sale line is
  // applied. The same S line gives 5.40 without it and 6.32 with it.
  const std::string buyer = "K;0;1;;4400000000001\n";
  struct Case {
    const char* name;
    std::string file;
    double total;
    std::vector<std::string> lines;  // log lines of the sale line, in order
  } cases[] = {
      {"retail discount",
       "S;A;2.00;3;;;2;;1;10\n",
       5.40,
       {"Applied discount 10.00% on item A",
        "Parsed item: A, price: 2.00, qty: 3.000, gtin: 1, amount: 5.40"}},
      {"wholesale discount and tax",
       buyer + "S;A;2.00;3;;;2;;1;10\n",
       6.32,
       {"Wholesale: Added 17.00% tax (0.92) to item A", "Applied discount 10.00% on item A",
        "Parsed item: A, price: 2.00, qty: 3.000, gtin: 1, amount: 6.32"}},
      {"full discount",
       "S;A;2.00;3;;;2;;1;100\n",
       0,
       {"Applied discount 100.00% on item A",
        "Parsed item: A, price: 2.00, qty: 3.000, gtin: 1, amount: 0.00"}},
      {"negative discount",
       "S;A;2.00;3;;;2;;1; -10 \n",
       6.60,
       {"Applied discount -10.00% on item A",
        "Parsed item: A, price: 2.00, qty: 3.000, gtin: 1, amount: 6.60"}},
      {"half a cent rounds down by representation",
       "S;A;1.005;1;;;2;;1\n",
       1.00,
       {"Parsed item: A, price: 1.00, qty: 1.000, gtin: 1, amount: 1.00"}},
      {"negative half",
       "S;A;-2.50;1;;;2;;1\n",
       -2.49,
       {"Parsed item: A, price: -2.50, qty: 1.000, gtin: 1, amount: -2.49"}},
      {"fields trimmed",
       "S; _[A B]_ ; 2.5 ;\t2\t;;; 2 ;; 385-1 ;\n",
       5.00,
       {"Parsed item: A B, price: 2.50, qty: 2.000, gtin: 385-1, amount: 5.00"}},
      {"wholesale group without a rate",
       buyer + "S;A;2.00;1;;;4;;1\n",
       2.00,
       {"Parsed item: A, price: 2.00, qty: 1.000, gtin: 1, amount: 2.00"}},
      {"wholesale exponent quantity",
       buyer + "S;A;1e1;1;;;2;;1\n",
       11.70,
       {"Wholesale: Added 17.00% tax (1.70) to item A",
        "Parsed item: A, price: 10.00, qty: 1.000, gtin: 1, amount: 11.70"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the mapping the brackets in "_[A B]_" stay brackets and are trimmed off the name;
    // the default mapping would turn them into letters first.
    auto d = parseOk(c.file, [](Config& cfg) { cfg.CharacterMapping.clear(); });
    ASSERT_EQ(d.Items.size(), 1u);
    EXPECT_EQ(d.Items[0].TotalAmount, c.total);
    auto all = logged();
    // This buyer line has a JIB but no name, city or address, so it logs exactly one line.
    const size_t first = c.file.starts_with("K") ? 1 : 0;  // after the buyer's line
    // Stops the test before the iterators below could run past the end of the log. Only a slice is
    // compared, since the invoice type and summary lines follow it.
    ASSERT_GE(all.size(), first + c.lines.size());
    EXPECT_EQ(std::vector<std::string>(all.begin() + first, all.begin() + first + c.lines.size()),
              c.lines);
  }
}

// The unit price and quantity reach the request as read, the GTIN keeps only its digits, and the
// tax group in field 6 picks the label. Group 7 has no label in the configuration, so the item
// gets the default one and a warning, which is logged ahead of the item's own line.
TEST_F(ParseTest, SaleLineItemFields) {
  auto d = parseOk("S;[ABC];1.5;2;;;7;;385-1234 5\nS;[ABC];1;1;;;1;;1\n",
                   [](Config& c) { c.CharacterMapping = {{"{", "\xC5\xA0"}}; });
  ASSERT_EQ(d.Items.size(), 2u);
  EXPECT_EQ(d.Items[0].Name, "ABC");
  EXPECT_EQ(d.Items[0].GTIN, "38512345");
  EXPECT_THAT(d.Items[0].Labels, ElementsAre(kLabelE));
  EXPECT_EQ(d.Items[0].UnitPrice, 1.5);
  EXPECT_EQ(d.Items[0].Quantity, 2);
  EXPECT_THAT(d.Items[1].Labels, ElementsAre(kLabelA));
  EXPECT_EQ(
      logged().front(),
      std::string("WARNING: Tax group 7 not found in config TaxLabels, using default ") + kLabelE);

  // With the default mapping the brackets are letters by the time the name is trimmed.
  d = parseOk("S;[ABC];1;1;;;2;;1\n");
  ASSERT_EQ(d.Items.size(), 1u);
  // The default mapping turns [ into Č and ] into Ć before trimming, so nothing is left to trim.
  // The literal is broken after \x8C because the A that follows is a hex digit.
  EXPECT_EQ(d.Items[0].Name,
            "\xC4\x8C"
            "ABC\xC4\x86");
}

// A sale line with fewer than nine fields is a cut or broken item: skipping
// it would sign the sale without it. The file fails, naming the line.
TEST_F(ParseTest, ShortSaleLineFailsTheFileNamingTheLine) {
  struct Case {
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A file cut in the middle of its second item.
      {"S;MLIJEKO 1L;1.50;2;KOM;17;2;0;3871234567890\nS;MLIJEKO 2.",
       "line 2: Sale line has 2 parts, expected at least 9: S;MLIJEKO 2."},
      {"S;A;1;2;;;2;;1\r\n\r\nS;B;1;2;3\r\nT;0;5\r\n",
       "line 3: Sale line has 5 parts, expected at least 9: S;B;1;2;3"},
      {"S;A;1;2;;;2;1\n", "line 1: Sale line has 8 parts, expected at least 9: S;A;1;2;;;2;1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Nine fields, all but the kind empty, are a sale line.
  auto d = parseOk("S;;;;;;;;\n");
  // Empty fields fall back to defaults here: price and quantity are 0, the GTIN is eight zeros and
  // an empty tax group gets the default label. Only the number of fields decides whether a sale
  // line is too short.
  ASSERT_EQ(d.Items.size(), 1u);
  EXPECT_EQ(d.Items[0].GTIN, "00000000");
  EXPECT_THAT(d.Items[0].Labels, ElementsAre(kLabelE));
}

// A bare "S" without a separator does not raise the short-line error; it simply yields no item.
// The check for items comes after the invoice type has been logged, so that line is the last one
// in the log when the file fails.
TEST_F(ParseTest, FilesWithoutItemsFailAfterTheInvoiceTypeLine) {
  for (const char* file : {"V;BR. RN U PROGRAMU: 5\nQ;;Br. RN u programu: 6\nK;0;1;;\nT;0;5\n",
                           "S\nT;0;1\n", "", "header only\n"}) {
    auto r = parse(file);
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().message(), "no items found in invoice");
    EXPECT_EQ(logged().back(), "Invoice type: RETAIL (B2C)") << file;
  }
}

// Calls readINPLines directly, because parse() takes text and never touches the disk. The error
// must keep its not-found kind, so that a caller can tell an absent file from other read failures.
TEST_F(ParseTest, MissingFileReturnsTheReadErrorAndLogsNothing) {
  auto r = readINPLines(dir_.join("K0404.INP"), testing::testConfig(dir_), logger_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotFound()) << r.error().message();
  EXPECT_TRUE(logged().empty());
}

// The limit is 2147483647 hundredths. It applies to a sale amount (30000000 is 3000000000
// hundredths), to a payment amount, and to the amount after tax: 20000000 fits, but with 17% added
// it is 23400000 and does not. The last case, 21474836.47, sits exactly on the limit and passes.
TEST_F(ParseTest, AmountsBeyondThirtyTwoBitHundredthsFailTheParse) {
  auto r = parse("S;A;30000000;1;;;2;;1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "amount out of range: 30000000");

  r = parse("S;A;1;1;;;2;;1\nT;0;1e9\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "amount out of range: 1000000000");

  r = parse("K;0;1;;4400000000001\nS;A;20000000;1;;;2;;1\n");  // in range only before tax
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "amount out of range: 23400000");

  auto d = parseOk("S;A;21474836.47;1;;;2;;1\n");
  ASSERT_EQ(d.Payment.size(), 1u);
  EXPECT_EQ(d.Payment[0].Amount, 21474836.47);
}

// A number written as a person might ("12,50", a letter O for a zero) was
// once read as 0 and signed: now the file fails, naming the line (its
// number in the file, skipped lines counted), the field and the text.
TEST_F(ParseTest, UnreadableNumbersFailTheParseNamingLineFieldAndText) {
  const std::string head = "V;BR. RN U PROGRAMU: 7\nK;0;1;;\n";  // lines 1 and 2
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {head + "S;A;12,50;1;;;2;;1\n", R"(line 3: unit price (field 2) is not a number: "12,50")"},
      {head + "S;A;12,5O;1;;;2;;1\n", R"(line 3: unit price (field 2) is not a number: "12,5O")"},
      {head + "S;A;1.00;abc;;;2;;1\n", R"(line 3: quantity (field 3) is not a number: "abc")"},
      // A stray byte: the file is not UTF-8, which is found before any field.
      {head + "S;A;12\x9b;1;;;2;;1\n",
       "line 3 is not valid UTF-8 text (byte 0x9B at column 7), but [Service] FileEncoding is "
       "\"UTF-8\": if the back office writes Windows-1250, set FileEncoding=Windows-1250 in "
       "config.ini"},
      {head + "S;A;1.00;1;;;2;;1;10%\n", R"(line 3: discount (field 9) is not a number: "10%")"},
      {head + "S;A;1.00;1;;;2;;1\r\n\r\nheader\r\nS;B; 1 000 ;1;;;2;;1\r\n",
       R"(line 6: unit price (field 2) is not a number: "1 000")"},
      {head + "S;A;2.00;1;;;2;;1\nT;1;50,00\n",
       R"(line 4: payment amount (field 2) is not a number: "50,00")"},
      {head + "S;A;2.00;1;;;2;;1\nT;0;x\n",
       R"(line 4: payment amount (field 2) is not a number: "x")"},
      // The amount is read as written: a blank around it is shown, not dropped.
      {head + "S;A;2.00;1;;;2;;1\nT;3; 50\n",
       R"(line 4: payment amount (field 2) is not a number: " 50")"},
      // The first unreadable field decides, whatever follows.
      {head + "S;A;x;y;;;2;;1;z\nT;0;w\n", R"(line 3: unit price (field 2) is not a number: "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = parse(c.file, [](Config& cfg) { cfg.CharacterMapping.clear(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Items A and B come to 0 because an empty price or quantity counts as 0. C has a blank discount
// and D an empty one, and neither is reduced. The payment is 0 + 0 + 2.00 + 3.00 = 5.00.
TEST_F(ParseTest, EmptyNumericFieldsKeepTheirDefaults) {
  auto d = parseOk("S;A;;2;;;2;;1\nS;B;1.50;;;;2;;1\nS;C;2.00;1;;;2;;1; \nS;D;3;1;;;2;;1;\n");
  ASSERT_EQ(d.Items.size(), 4u);
  EXPECT_EQ(d.Items[0].UnitPrice, 0);
  EXPECT_EQ(d.Items[0].TotalAmount, 0);
  EXPECT_EQ(d.Items[1].Quantity, 0);
  EXPECT_EQ(d.Items[2].TotalAmount, 2.00);
  EXPECT_EQ(d.Items[3].TotalAmount, 3.00);
  ASSERT_EQ(d.Payment.size(), 1u);
  EXPECT_EQ(d.Payment[0].Amount, 5.00);
  // A blank discount means no discount at all, not a discount of zero percent, so no discount line
  // is logged.
  EXPECT_FALSE(logged("Applied discount 0.00% on item C"));
}

// Records are applied in file order and an item's amount is not revisited. A buyer who comes after
// the sale makes the invoice wholesale in the type line, but the item stays at 6.00.
TEST_F(ParseTest, BuyerLineAfterTheSalesAddsNoTax) {
  auto d = parseOk("S;A;2.00;3;;;2;;1\nK;0;1;;4400000000001\n");
  EXPECT_EQ(d.BuyerID, "4400000000001");
  EXPECT_EQ(d.Items[0].TotalAmount, 6.00);
  EXPECT_TRUE(logged("Invoice type: WHOLESALE (B2B) - buyer: 4400000000001"));
}

// A buyer taken from the configuration changes the buyer and the type line but not the amounts:
// the item stays at 6.00, where a K line ahead of it would give 7.02. No "Buyer ID" line is logged
// either.
TEST_F(ParseTest, DefaultBuyerIsWholesaleWithoutTax) {
  auto d = parseOk("S;A;2.00;3;;;2;;1\n", [](Config& c) { c.DefaultBuyerID = "4409999999999"; });
  EXPECT_EQ(d.BuyerID, "4409999999999");
  EXPECT_EQ(d.Items[0].TotalAmount, 6.00);
  EXPECT_THAT(logged(),
              ElementsAre("Parsed item: A, price: 2.00, qty: 3.000, gtin: 1, amount: 6.00",
                          "Invoice type: WHOLESALE (B2B) - buyer: 4409999999999",
                          "Parsed invoice: 1 items, total: 6.00, buyer: 4409999999999, "
                          "invoice#: , type: Sale"));
}

// Field 2 is the operator and field 4 the JIB, both trimmed. Operator 1 and an empty operator
// leave the cashier as "Agent"; other numbers give "Operator n". A JIB of "0" or one with
// underscores is not taken. Field 1 is 0 throughout, so none of these lines turns the sale into a
// refund.
TEST_F(ParseTest, BuyerLineFields) {
  struct Case {
    const char* line;
    std::string buyer;
    std::string cashier;
  } cases[] = {
      {"K;0;1;;4400000000001", "4400000000001", "Agent"},
      {"K;0; 12 ; ; 4400000000001 ", "4400000000001", "Operator 12"},
      {"K;0;;;0", "", "Agent"},
      {"K;0;5;;44____01", "", "Operator 5"},
      {"K;0;5;;", "", "Operator 5"},
      {"K;0;5", "", "Agent"},  // fewer than 4 fields: no effect
  };
  for (const auto& c : cases) {
    auto d = parseOk(std::string(c.line) + "\nS;A;1;1;;;2;;1\n");
    EXPECT_EQ(d.BuyerID, c.buyer) << c.line;
    EXPECT_EQ(d.Cashier, c.cashier) << c.line;
    EXPECT_EQ(d.TransactionType, "Sale") << c.line;
  }
  // A later valid JIB replaces an earlier one; an invalid one keeps it.
  auto d = parseOk("K;0;1;;111\nK;0;1;;222\nK;0;1;;0\nS;A;1;1;;;2;;1\n");
  EXPECT_EQ(d.BuyerID, "222");
}

// The payment starts as the running total of the items. An amount on a T line replaces that total,
// and later items add to the new value: 100 + 1.50 = 101.50. Type and amount are tracked
// separately, so "T;3" changes only the type. A blank code means cash, but an empty code field
// drops the whole line, and its amount is not even checked.
TEST_F(ParseTest, PaymentLines) {
  const std::string items = "S;A;2.00;3;;;2;;1\nS;B;3;1;;;2;;1\n";  // 6.00 + 3.00
  struct Case {
    const char* name;
    std::string file;
    double amount;
    const char* type;
    std::function<void(Config&)> edit;
  } cases[] = {
      {"no payment line", items, 9.00, "Cash", {}},
      {"amount replaces the total", items + "T;1;100\n", 100.00, "Card", {}},
      {"later items add to it", items + "T;1;100\nS;C;1.5;1;;;2;;1\n", 101.50, "Card", {}},
      {"unknown code keeps the type", items + "T;2\nT;9;50\n", 50.00, "Check", {}},
      {"unknown code keeps the configured type", items + "T;9\n", 9.00, "Voucher",
       [](Config& c) { c.PaymentType = "Voucher"; }},
      {"empty code field ignores the line", items + "T;;50\n", 9.00, "Cash", {}},
      {"blank code is cash", items + "T; ;50\n", 50.00, "Cash",
       [](Config& c) { c.PaymentType = "Card"; }},
      {"two lines: later code and later amount",
       items + "T;1;20\nT;3\nT;2;30\nT;3;\n",
       30.00,
       "WireTransfer",
       {}},
      {"amount of blanks alone", items + "T;1;  \n", 9.00, "Card", {}},
      {"ignored line's amount is not read", items + "T;;abc\n", 9.00, "Cash", {}},
      {"rounded at the end", items + "T;0;9.996\n", 10.00, "Cash", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without an edit pass an empty function, which parse() tests for before calling.
    auto d = parseOk(c.file, c.edit);
    ASSERT_EQ(d.Payment.size(), 1u);
    EXPECT_DOUBLE_EQ(d.Payment[0].Amount, c.amount);
    EXPECT_EQ(d.Payment[0].PaymentType, c.type);
  }
}

// The type is compared with the configured one, Cash, and not with the previous line. Code 9 is
// unknown and keeps Card, which still differs from Cash and is logged again; the last T;0 returns
// to Cash and logs nothing.
TEST_F(ParseTest, PaymentTypeLoggedOnlyWhenItDiffersFromTheConfiguration) {
  parseOk("S;A;1;1;;;2;;1\nT;0;1\nT;1;1\nT;9;1\nT;0\n");
  std::vector<std::string> payments;
  for (const auto& l : logged()) {
    if (l.starts_with("Payment type")) payments.push_back(l);
  }
  EXPECT_THAT(payments, ElementsAre("Payment type from INP: Card (code: 1)",
                                    "Payment type from INP: Card (code: 9)"));
}

// The number is observable only in the summary log line. A Q line replaces whatever number is
// there, even with a blank one, while a V line does not replace a number from a Q line. Each
// record type accepts its caption only in its own letter case. From a V line the text between the
// first and second colon is used, up to the comma: " 12 , x" gives 12.
TEST_F(ParseTest, InvoiceNumberLines) {
  struct Case {
    const char* name;
    const char* lines;
    const char* number;
    const char* type;
  } cases[] = {
      {"V line", "V;BR. RN U PROGRAMU: 1234, 15.01.2025", "1234", "Sale"},
      {"V after Q keeps Q", "Q;;Br. RN u programu: 55\nV;BR. RN U PROGRAMU: 1234", "55", "Sale"},
      {"Q after V replaces", "V;BR. RN U PROGRAMU: 1234\nQ;;Br. RN u programu: 55", "55", "Sale"},
      {"refund Q line", "Q;;Br.rekl.RN u prog.: 77", "77", "Refund"},
      {"Q caption ending in its colon", "Q;;Br.rekl.RN u prog.:", "", "Sale"},
      {"Q line blank number", "V;BR. RN U PROGRAMU: 9\nQ;;Br. RN u programu:  ;x", "", "Sale"},
      {"caption case counts", "V;Br. RN u programu: 1\nQ;;BR. RN U PROGRAMU: 2", "", "Sale"},
      {"V second colon piece", "V;BR. RN U PROGRAMU: 12 , x: 3", "12", "Sale"},
      {"short lines", "V\nQ;Br. RN u programu: 3", "", "Sale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parseOk(std::string(c.lines) + "\nS;A;1;1;;;2;;1\n");
    EXPECT_EQ(d.TransactionType, c.type);
    // A refund caption on a Q line sets the transaction type only. The reference to the earlier
    // invoice comes from field 1 of a K line.
    EXPECT_EQ(d.ReferentDocumentNumber, "");
    EXPECT_EQ(logged().back(),
              std::string("Parsed invoice: 1 items, total: 1.00, buyer: , invoice#: ") + c.number +
                  ", type: " + c.type);
  }
}

// The second V line leaves no trace, because a V line counts only while no number has been found.
// Both Q lines are applied and logged, the later one replacing the earlier.
TEST_F(ParseTest, InvoiceNumberLineLogs) {
  parseOk(
      "V;BR. RN U PROGRAMU: 1\nV;BR. RN U PROGRAMU: 2\nQ;;Br. RN u programu: 3\n"
      "Q;;Br.rekl.RN u prog.: 4\nS;A;1;1;;;2;;1\n");
  auto all = logged();
  EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 3),
              ElementsAre("Found invoice number from V line: 1", "Found invoice number: 3",
                          "Found refund invoice number: 4"));
}

// Refund references that never reach the terminal.
TEST_F(ParseTest, RefundReferenceWithoutLookup) {
  // Zero, blanks, underscores and an empty field mean no refund. Any other text makes the invoice
  // a refund even when no reference can be built from it, so the last three rows expect Refund
  // with empty referent fields. 99999999999 is all digits but is refused as too large for the
  // integer it is parsed into.
  struct Case {
    const char* field;
    const char* prefix;
    const char* type;
    std::vector<std::string> lines;
  } cases[] = {
      {"0", "P-", "Sale", {}},
      {"", "P-", "Sale", {}},
      {" ______ ", "P-", "Sale", {}},
      {"  ", "P-", "Sale", {}},
      {"40",
       "",
       "Refund",
       {"Detected refund with reference number: 40",
        "WARNING: InvoiceNumberPrefix not set in config - cannot construct full invoice number "
        "for refund"}},
      {" abc ",
       "P-",
       "Refund",
       {"Detected refund with reference number: abc",
        "WARNING: Could not parse refund number as integer: abc"}},
      {"99999999999",
       "P-",
       "Refund",
       {"Detected refund with reference number: 99999999999",
        "WARNING: Could not parse refund number as integer: 99999999999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Ends in a semicolon to give the K line four fields, the fewest that have an effect.
    auto d = parseOk(std::string("K;") + c.field + ";1;\nS;A;1;1;;;2;;1\n",
                     [&](Config& cfg) { cfg.InvoiceNumberPrefix = c.prefix; });
    EXPECT_EQ(d.TransactionType, c.type);
    EXPECT_EQ(d.ReferentDocumentNumber, "");
    EXPECT_EQ(d.ReferentDocumentDT, "");
    EXPECT_TRUE(lookedUp_.empty());
    auto all = logged();
    ASSERT_GE(all.size(), c.lines.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + c.lines.size()), c.lines);
  }
}

// The reference is parsed as an integer before it is appended to the prefix, so "+40" and "040"
// both ask for the number ending in 40, while the first log line still shows the text as written.
// A failed lookup does not fail the file.
TEST_F(ParseTest, RefundWithTerminalUnreachableUsesFullNumberAndCurrentTime) {
  for (const char* reference : {"40", "+40", "040"}) {
    SCOPED_TRACE(reference);
    auto d = parseOk(std::string("K;") + reference + ";1;\nS;A;1;1;;;2;;1\n",
                     [](Config& c) { c.InvoiceNumberPrefix = "ABC12XYZ-ABC12XYZ-"; });
    EXPECT_EQ(d.TransactionType, "Refund");
    EXPECT_EQ(d.ReferentDocumentNumber, "ABC12XYZ-ABC12XYZ-40");
    // The value depends on the clock, so only its form is checked; regex_match requires the whole
    // string to fit. The log check further down ties the logged time to this same value.
    EXPECT_TRUE(std::regex_match(d.ReferentDocumentDT, kIsoMillisOffset)) << d.ReferentDocumentDT;
    EXPECT_THAT(lookedUp_, ElementsAre("ABC12XYZ-ABC12XYZ-40"));
    // parse() does not reset this list, so without the clear the next pass would find two numbers.
    lookedUp_.clear();
    auto all = logged();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0], std::string("Detected refund with reference number: ") + reference);
    EXPECT_EQ(all[1], "Constructing full invoice number: ABC12XYZ-ABC12XYZ-40");
    EXPECT_EQ(all[2],
              "WARNING: Could not fetch original invoice details: "
              "failed to fetch invoice: connection refused");
    EXPECT_EQ(all[3], "Using current timestamp for refund: " + d.ReferentDocumentDT);
  }
}

// The sample files of examples/, as the demo feeds them to the agent.
TEST_F(ParseTest, SampleFiles) {
  // Each summary puts the item count, total, buyer, invoice number and type into one string, so a
  // single comparison covers most of the result.
  struct Case {
    const char* file;
    const char* encoding;
    const char* summary;
    const char* paymentType;
    const char* cashier;
  } cases[] = {
      {"K0001.INP", "UTF-8",
       "Parsed invoice: 3 items, total: 7.74, buyer: , invoice#: 1001, type: Sale", "Cash",
       "Agent"},
      {"K0002.INP", "UTF-8",
       "Parsed invoice: 2 items, total: 116.06, buyer: 4401234567890, invoice#: 1002, type: Sale",
       "WireTransfer", "Operator 7"},
      {"K0003.INP", "UTF-8",
       "Parsed invoice: 1 items, total: 3.49, buyer: , invoice#: 1001, type: Refund", "Cash",
       "Agent"},
      {"K0004.INP", "Windows-1250",
       "Parsed invoice: 3 items, total: 13.27, buyer: , invoice#: 1004, type: Sale", "Cash",
       "Agent"},
      {"K0005.INP", "UTF-8",
       "Parsed invoice: 2 items, total: 16.70, buyer: , invoice#: 1005, type: Sale", "Card",
       "Operator 3"},
      {"K0006.INP", "UTF-8",
       "Parsed invoice: 3 items, total: 11.76, buyer: , invoice#: 1006, type: Sale", "Cash",
       "Agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Config config = testing::testConfig(dir_);
    // Has to be set before the file is read, because decoding depends on it: K0004.INP is read as
    // Windows-1250, the others as UTF-8.
    config.FileEncoding = c.encoding;
    // This test bypasses parse(), which would otherwise clear the log between files.
    log_->clear();
    auto lines = readINPLines(examplesDir() + "/" + c.file, config, logger_);
    ASSERT_TRUE(lines) << lines.error().message();
    auto r = assemble(*lines, config);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(logged().back(), c.summary);
    EXPECT_EQ(r->InvoiceRequest.Payment[0].PaymentType, c.paymentType);
    EXPECT_EQ(r->InvoiceRequest.Cashier, c.cashier);
  }
}

}  // namespace
}  // namespace zrn
