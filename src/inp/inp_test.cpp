#include "inp/inp.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fixtures.h"

namespace zrn {
namespace {

using testing::TempDir;

// UTF-8 of the letters the tests meet.
constexpr const char* kS = "\xC5\xA0";   // Š
constexpr const char* kZs = "\xC5\xBE";  // ž
constexpr const char* kC = "\xC4\x8C";   // Č
constexpr const char* kCc = "\xC4\x86";  // Ć
constexpr const char* kFFFD = "\xEF\xBF\xBD";

// Stands for a text that must give exactly one record. Any other count returns a marker that
// matches no expected list, so the comparison fails readably instead of indexing an empty vector.
std::vector<std::string> fieldsOf(std::string_view text) {
  auto lines = splitINPText(text);
  return lines.size() == 1 ? lines[0].fields : std::vector<std::string>{"<not one line>"};
}

// The folder of the sample files: from the environment, else beside this
// source file's tree.
std::string examplesDir() {
  // A variable that is set but empty counts as unset, hence the test of the first character.
  if (const char* root = std::getenv("ZRN_SOURCE_DIR"); root && *root) {
    return std::string(root) + "/examples";
  }
  // The last "/src/inp/" is the cut, so /w/src/inp/inp_test.cpp gives /w/examples even if a parent
  // folder repeats that name. A build that passes the compiler a path without this part needs
  // ZRN_SOURCE_DIR.
  const std::string here = __FILE__;
  return here.substr(0, here.rfind("/src/inp/")) + "/examples";
}

// Letter case is the only leniency: padded names and aliases do not select the code page. The
// fixture test below shows what follows for a file, which is then read as UTF-8.
TEST(Windows1250, SelectedOnlyByTheExactNameInAnyCase) {
  struct Case {
    const char* encoding;
    bool selects;
  } cases[] = {
      {"windows-1250", true},   {"Windows-1250", true},
      {"WINDOWS-1250", true},   {" windows-1250", false},
      {"windows-1250 ", false}, {"cp1250", false},
      {"UTF-8", false},         {"", false},
      {"windows1250", false},
  };
  for (const auto& c : cases) EXPECT_EQ(selectsWindows1250(c.encoding), c.selects) << c.encoding;
}

TEST(Windows1250, DecodesTheCodePageAndReplacesUndefinedBytes) {
  struct Case {
    // A std::string, not a C string, so that the last row can carry a NUL byte; its explicit
    // length of 3 keeps the literal from ending at the NUL.
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"\x8A", kS},
      {"\x9E", kZs},
      {"\xC8\xE8\xC6\xE6\xD0\xF0\x8E\x9E",
       "\xC4\x8C\xC4\x8D\xC4\x86\xC4\x87\xC4\x90\xC4\x91\xC5\xBD\xC5\xBE"},
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\xA0", "\xC2\xA0"},      // no-break space
      {"\xFF", "\xCB\x99"},      // dot above
      {"\x81", kFFFD},
      {"\x83\x88\x90\x98", std::string(kFFFD) + kFFFD + kFFFD + kFFFD},
      {"S;abc;1.5\r\n", "S;abc;1.5\r\n"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // Each undefined byte gives its own U+FFFD, so the row of four such bytes expects four of them
  // and not one for the run.
  for (const auto& c : cases) EXPECT_EQ(decodeWindows1250(c.bytes), c.utf8) << c.utf8;
}

// Trimming has to work on whole code points. The bytes 85 and A0 are spaces only as part of C2 85
// and C2 A0, and a trailing 80 80 must not be taken for the tail of E2 80 80 (U+2000).
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t\r\n\v\fS;x \t\r\n\v\f", "S;x"},
      {"\xC2\x85S;x\xC2\x85", "S;x"},          // U+0085
      {"\xC2\xA0S;x\xC2\xA0", "S;x"},          // U+00A0
      {"\xE1\x9A\x80S;x\xE3\x80\x80", "S;x"},  // U+1680, U+3000
      {"\xE2\x80\x80\xE2\x80\x8AS;x\xE2\x80\xA8\xE2\x80\xA9",
       "S;x"},                                 // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAFS;x\xE2\x81\x9F", "S;x"},  // U+202F, U+205F
      {"S; \xC2\xA0 ;x", "S; \xC2\xA0 ;x"},    // inside: kept
      {"\xE2\x80\x8BS;x", "\xE2\x80\x8BS;x"},  // U+200B is no space
      {"\xEF\xBB\xBFS;x", "\xEF\xBB\xBFS;x"},  // byte-order mark is no space
      {"\x85S;x\xA0", "\x85S;x\xA0"},          // invalid UTF-8 bytes stay
      {"S;x\x80\x80", "S;x\x80\x80"},
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(CharacterMapping, AppliesEachEntryInTurnWithoutOverlap) {
  using Mapping = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    // An ordered list, because order changes the result: with a to b and then b to c, "ab" becomes
    // "bb" and then "cc". In the reverse order it would end as "bc".
    Mapping mapping;
    std::string in;
    std::string out;
  } cases[] = {
      {{{"{", kS}, {"]", kCc}}, "S;{E]ER", std::string("S;") + kS + "E" + kCc + "ER"},
      {{{"aa", "b"}}, "aaa", "ba"},             // scanned from the start, no overlap
      {{{"ab", "X"}}, "a b ab", "a b X"},       // a key of several characters only whole
      {{{"a", "b"}, {"b", "c"}}, "ab", "cc"},   // each entry works on the result before
      {{{"", "x"}, {"1", "7"}}, "S;1", "S;7"},  // an empty key is skipped
      {{{"#", ";"}}, "S#a", "S;a"},             // may change the record structure
      {{}, "S;{", "S;{"},
  };
  for (const auto& c : cases) EXPECT_EQ(applyCharacterMapping(c.in, c.mapping), c.out) << c.in;
}

TEST(SplitINPText, ClassifiesByTheFirstByteOfTheTrimmedLine) {
  // Eleven lines, of which five are records. The last has no line feed and must still be returned.
  const std::string text =
      "S\n"                  // one character: skipped
      "s;lower;case\n"       // lower-case kind: ignored
      "  T;0;5\n"            // blanks before the kind: recognised
      "\xEF\xBB\xBFV;bom\n"  // byte-order mark first: ignored
      "X;header\n"
      "\n"
      "\xC5\xA0;non-ascii\n"
      "K;1;2;3\n"
      "Q;x;y\n"
      "V;a\n"
      "SALE;n;1;2;;;2;;3";
  auto lines = splitINPText(text);
  // ASSERT rather than EXPECT, since the lines below index the vector and a short result would
  // read past its end.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].kind, 'T');
  EXPECT_EQ(lines[0].text, "T;0;5");
  EXPECT_EQ(lines[1].kind, 'K');
  EXPECT_EQ(lines[2].kind, 'Q');
  EXPECT_EQ(lines[3].kind, 'V');
  EXPECT_EQ(lines[4].kind, 'S');
  // The kind is the first byte alone, so "SALE" counts as S while field 0 keeps the whole word.
  EXPECT_EQ(lines[4].fields[0], "SALE");
  // Line numbers count every line of the text, skipped and ignored ones too.
  std::vector<size_t> numbers;
  for (const auto& l : lines) numbers.push_back(l.number);
  EXPECT_EQ(numbers, (std::vector<size_t>{3, 8, 9, 10, 11}));
}

TEST(SplitINPText, CutsAtEverySemicolonWithoutTrimmingFields) {
  // Eight semicolons give nine fields: a trailing semicolon still opens one more, empty field.
  EXPECT_EQ(fieldsOf("S;;;;;;;;"), (std::vector<std::string>{"S", "", "", "", "", "", "", "", ""}));
  EXPECT_EQ(fieldsOf("T; 1 ; 5.00 ;"), (std::vector<std::string>{"T", " 1 ", " 5.00 ", ""}));
  // Quotes and backslashes protect nothing: the semicolon after the backslash still cuts, leaving
  // the backslash at the end of its field. The outer blanks and the carriage return go with the
  // trim of the line, before the cut.
  EXPECT_EQ(fieldsOf(" K;a\"b;c\\;d \r"), (std::vector<std::string>{"K", "a\"b", "c\\", "d"}));
}

TEST(SplitINPText, CrLfAndLfGiveTheSameRecords) {
  const std::string lf = "V;BR. RN U PROGRAMU: 1\nS;A;1;1;;;2;;1\nT;0;1\n";
  std::string crlf;
  // Both branches build a std::string because the conditional needs one common type.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = splitINPText(lf);
  auto b = splitINPText(crlf);
  ASSERT_EQ(a.size(), 3u);
  // Equal sizes are required before the loop, which uses one index for both vectors. The final
  // line end adds no fourth record.
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(b[i].text, a[i].text);
    EXPECT_EQ(b[i].fields, a[i].fields);
    EXPECT_EQ(b[i].number, a[i].number);
  }
}

// Whether a file may be taken before it has settled: a sale line, a payment
// line and a last line with its end. The pieces of a file written in goes
// do not look whole until the last one.
TEST(LooksLikeWholeSale, NeedsASaleAPaymentAndTheLastLineEnd) {
  const std::string whole =
      "V;BR. RN U PROGRAMU: 1001\r\nS;MLIJEKO 1L;1.50;2;KOM;17;2;0;3871234567890\r\nT;0;3.00\r\n";
  struct Case {
    std::string bytes;
    bool whole;
  };
  const std::vector<Case> cases = {
      {whole, true},
      {whole + "\r\n  \t", true},         // blank lines after the end
      {"S;a;1;1;;;2;;1\nT;0;1\n", true},  // LF alone
      {"T;0;1\nS;a;1;1;;;2;;1\n", true},  // any order
      {"S;\x8A"
       "ECER;1;1;;;2;;1\nT;0;1\n",
       true},                                                       // any encoding
      {whole.substr(0, whole.size() - 2), false},                   // the last line without its end
      {whole.substr(0, whole.find("T;")), false},                   // no payment line yet
      {"V;BR. RN U PROGRAMU: 1001\r\nT;0;3.00\r\n", false},         // no sale line
      {"S;MLIJEKO 1L;1.50;2;KOM;17;2;0;1\r\nS;MLIJEKO 2.", false},  // cut in a line
      {"T;0;1\nS;MLIJEKO 2.", false},
      {"", false},
      {"\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeWholeSale(c.bytes), c.whole) << c.bytes;
}

class ReadINPLinesTest : public ::testing::Test {
 protected:
  // Writes the bytes and reads them back under the current config_, so a test must change config_
  // before the call. The fixed file name lets a test spell out the path it expects in a warning.
  Result<std::vector<INPLine>> read(const std::string& bytes) {
    const std::string path = dir_.join("K0001.INP");
    testing::writeFile(path, bytes);
    return readINPLines(path, config_, logger_);
  }

  // The order of these members matters: config_ is built from dir_, and the callback of logger_
  // appends to logged_, so each must come after what it uses. Destruction runs in reverse and
  // keeps that true.
  TempDir dir_;
  Config config_ = testing::testConfig(dir_);
  std::vector<std::string> logged_;
  Logger logger_{"", {[this](std::string_view l) {
                   logged_.emplace_back(l);
                   return true;
                 }}};
};

TEST_F(ReadINPLinesTest, Windows1250IsDecodedBeforeTheMappingAndTheCut) {
  config_.FileEncoding = "Windows-1250";
  // The key is the UTF-8 form C2 A7, while the file holds the single byte A7. It can match only
  // after decoding, and its semicolon separates fields only if the cut comes later still.
  config_.CharacterMapping = {{"\xC2\xA7", ";"}};  // § (0xA7 in the file) stands for a separator
  // The literals are split after \x8A and \xA7 because a hex escape takes every hex digit that
  // follows, and E, C and 1 are such digits.
  auto lines = read(
      "S;\x8A"
      "ECER\xA7"
      "1\r\n\xA0T;1;2\xA0\r\n");
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].fields, (std::vector<std::string>{"S", std::string(kS) + "ECER", "1"}));
  EXPECT_EQ((*lines)[1].text, "T;1;2");  // 0xA0 is a no-break space, trimmed
  EXPECT_TRUE(logged_.empty());
}

// Bytes read as UTF-8 (every FileEncoding but Windows-1250) that are not
// UTF-8 fail the file, naming the line, the byte and the setting: signed as
// they stand, the names would reach the receipt broken.
TEST_F(ReadINPLinesTest, TextThatIsNotUtf8FailsTheFileUnlessWindows1250IsSet) {
  struct Case {
    const char* encoding;
    std::string bytes;
    std::string where;
  };
  const std::vector<Case> cases = {
      // A Windows-1250 file under the template's setting: 0x8A is Š there.
      {"UTF-8",
       "V;x\r\nS;\x8A"
       "ECER KRISTAL 1KG;1;1;;;2;;1\r\nT;0;1\r\n",
       "line 2 is not valid UTF-8 text (byte 0x8A at column 3)"},
      {"", "S;\x81;1\n", "line 1 is not valid UTF-8 text (byte 0x81 at column 3)"},
      {"latin2", "S;a;1\nT;0;\xE8\n", "line 2 is not valid UTF-8 text (byte 0xE8 at column 5)"},
      {" windows-1250", "\x8A", "line 1 is not valid UTF-8 text (byte 0x8A at column 1)"},
      // Cut sequences and surrogates are not UTF-8 either.
      {"UTF-8", "S;\xC5;1\n", "line 1 is not valid UTF-8 text (byte 0xC5 at column 3)"},
      {"UTF-8", "S;\xED\xA0\x80;1\n", "line 1 is not valid UTF-8 text (byte 0xED at column 3)"},
      {"UTF-8", "\n\nS;ok;\xF0\x9F\x98", "line 3 is not valid UTF-8 text (byte 0xF0 at column 6)"},
  };
  for (const auto& c : cases) {
    config_.FileEncoding = c.encoding;
    config_.CharacterMapping.clear();
    auto lines = read(c.bytes);
    ASSERT_FALSE(lines) << c.encoding;
    EXPECT_EQ(lines.error().message(),
              c.where + ", but [Service] FileEncoding is \"" + c.encoding +
                  "\": if the back office writes Windows-1250, set FileEncoding=Windows-1250 in "
                  "config.ini");
    // The same bytes under Windows-1250 are read.
    config_.FileEncoding = "Windows-1250";
    EXPECT_TRUE(read(c.bytes)) << c.encoding;
  }
  // Valid UTF-8, U+FFFD itself and a byte-order mark included, is read.
  config_.FileEncoding = "UTF-8";
  for (const char* valid : {"S;\xC5\xA0\xEF\xBF\xBD;1\n", "\xEF\xBB\xBFS;a;1\n", ""}) {
    ASSERT_TRUE(read(valid)) << valid;
  }
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ReadINPLinesTest, MappingActsOnEveryFieldBeforeNamesAreRead) {
  // Appended, not assigned: the expected name also relies on the entries of the test config that
  // turn the square brackets into Č and Ć. Number fields are mapped too, so 7.00 reads as 1.00.
  config_.CharacterMapping.push_back({"7", "1"});
  auto lines = read("S;[ABC];7.00;7;;;2;;7\n");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].fields[1], std::string(kC) + "ABC" + kCc);
  EXPECT_EQ((*lines)[0].fields[2], "1.00");
  EXPECT_EQ((*lines)[0].fields[3], "1");
}

// Having no records is a success with an empty list, distinct from a failed read. In the last text
// "h" and "#" are no kinds, and the lone S is too short.
TEST_F(ReadINPLinesTest, EmptyOrUnrecognisedContentIsAnEmptyList) {
  for (const char* content : {"", "\n\r\n", "header\n# comment\nS\n"}) {
    auto lines = read(content);
    ASSERT_TRUE(lines);
    EXPECT_TRUE(lines->empty()) << content;
  }
}

TEST_F(ReadINPLinesTest, MissingFileReturnsTheReadErrorWithoutALogLine) {
  // Calls the reader directly, because read() would first create the file.
  auto lines = readINPLines(dir_.join("K9999.INP"), config_, logger_);
  ASSERT_FALSE(lines);
  EXPECT_TRUE(lines.error().isNotFound()) << lines.error().message();
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ReadINPLinesTest, Windows1250SampleFileDecodesItsLettersAndSubstitutes) {
  const std::string examples = examplesDir();
  // Only the encoding is set; the substitute for Č is resolved by the mapping of the test config.
  config_.FileEncoding = "windows-1250";
  auto lines = readINPLines(examples + "/K0004.INP", config_, logger_);
  ASSERT_TRUE(lines) << lines.error().message();
  std::vector<std::string> names;
  for (const auto& l : *lines) {
    if (l.kind == 'S') names.push_back(l.fields[1]);
  }
  ASSERT_EQ(names.size(), 3u);
  // Š, Ž and Ć as code-page bytes; Č as the back office's ~ substitute.
  EXPECT_EQ(names[0], std::string(kS) + "E" + kCc + "ER KRISTAL 1KG");
  EXPECT_EQ(names[1], "\xC5\xBDVAKA" + std::string(kCc) + "A GUMA 5/1");
  EXPECT_EQ(names[2], std::string(kC) + "OKOLADA MLIJE" + kC + "NA 100G");
}

// The whole text must be a number: "1,5" is refused, not read as 1. Range errors are uneven on
// purpose of the table: too small gives zero, too large gives nothing, whether through an exponent
// or a long run of digits.
TEST(ParseDecimal, AcceptsOnlyAPlainDecimalNumber) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"12.50", 12.5},
      {"3", 3},
      {"-1", -1},
      {"+4", 4},
      {"2.5e1", 25},
      {"2.5E+1", 25},
      {"1e-2", 0.01},
      {".5", 0.5},
      {"5.", 5},
      {"-0", -0.0},
      {"007", 7},
      {"1e-400", 0.0},  // too small for a double: zero
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1.000,00", std::nullopt},
      {"1 000", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"-Inf", std::nullopt},
      {"NaN", std::nullopt},
      {"infinity", std::nullopt},
      {"1_000", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"-.e1", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"5KM", std::nullopt},
      {"\xE2\x82\xAC"
       "5",
       std::nullopt},
      {"1e400", std::nullopt},
      {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000",
       std::nullopt},
  };
  // Values are compared exactly, so 0.01 must parse to the nearest double. Since -0.0 equals 0.0,
  // the row for "-0" does not check the sign.
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.value) << c.text;
}

// Both limits of int32_t are accepted and their neighbours refused. The row of twenty nines
// exceeds 64 bits as well, so a wider intermediate type alone would not catch it. A leading zero
// does not mean octal: "040" is 40.
TEST(ParseWholeNumber, AcceptsSignAndDigitsWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"40", 40},
      {"+40", 40},
      {"040", 40},
      {"-40", -40},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"4 0", std::nullopt},
      {" 40", std::nullopt},
      {"4.0", std::nullopt},
      {"4e1", std::nullopt},
      {"0x28", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWholeNumber(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace zrn
