/*
 * Checks the INI reader through its public functions: parse on literal texts, load on a temporary
 * folder, and the value-kind readers on single strings. Most tests walk a table of inputs with the
 * result wanted for each, so a new rule usually means a new row. Error texts are compared whole,
 * which makes their wording part of what is tested.
 */
#include "core/ini.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace zrn::ini {
namespace {

// One key's value after parsing `text`.
struct ValueCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::string want;
};

TEST(IniSyntax, ValuesAsWritten) {
  const ValueCase cases[] = {
      {"plain", "[S]\nk=v\n", "S", "k", "v"},
      {"colon delimiter", "[S]\nk: v\n", "S", "k", "v"},
      {"first delimiter wins", "[S]\nk=a:b=c\n", "S", "k", "a:b=c"},
      {"blanks around key and value", "[S]\n   k  =   v w   \n", "S", "k", "v w"},
      {"empty value", "[S]\nk=\n", "S", "k", ""},
      {"inline ; comment", "[S]\n1=\xD0\x90  ; Nije u PDV 0%\n", "S", "1", "\xD0\x90"},
      {"inline # cuts token", "[S]\nt=abc#def\n", "S", "t", "abc"},
      {"backquoted keeps #", "[S]\nt=`abc#def;x`  ; c\n", "S", "t", "abc#def;x"},
      {"backquote to last", "[S]\nt=`a`b` tail\n", "S", "t", "a`b"},
      {"triple quotes", "[S]\nt=\"\"\"a \"q\" ;b\"\"\"\n", "S", "t", "a \"q\" ;b"},
      {"multi-line backquote", "[S]\nt=`one\n  two\nthree` rest\nk=v\n", "S", "t",
       "one\n  two\nthree"},
      {"multi-line keeps LF for CR LF", "[S]\r\nt=`a\r\nb`\r\n", "S", "t", "a\nb"},
      {"double quotes removed", "[S]\nd=\"C:\\In\\\"\n", "S", "d", "C:\\In\\"},
      {"single quotes removed", "[S]\nd='x y' ; c\n", "S", "d", "x y"},
      {"inner quote keeps pair", "[S]\nd=\"a\"b\"\n", "S", "d", "\"a\"b\""},
      {"continuation joins", "[S]\nW=C:\\In\\\nArchiveDir=C:\\Arc\n", "S", "W",
       "C:\\InArchiveDir=C:\\Arc"},
      {"continuation keeps comment chars", "[S]\nW=a \\\n  b;c \\\n d\n", "S", "W", "a b;c d"},
      {"continuation ended by empty line", "[S]\nW=C:\\In\\\n\nA=C:\\Arc\n", "S", "W", "C:\\In"},
      {"key after ended continuation", "[S]\nW=C:\\In\\\n\nA=C:\\Arc\n", "S", "A", "C:\\Arc"},
      {"continuation at end of file", "[S]\nW=a\\", "S", "W", "a"},
      {"repeated key takes last", "[S]\nk=1\nk=2\n", "S", "k", "2"},
      {"repeated header continues", "[S]\na=1\n[T]\n[S]\nb=2\n", "S", "a", "1"},
      {"quoted key with delimiters", "[S]\n\"a=b:c\" = v\n", "S", "a=b:c", "v"},
      {"quoted left bracket", "[S]\n\"[\"=x ; c\n", "S", "[", "x"},
      {"backquoted key", "[S]\n`k;#`:v\n", "S", "k;#", "v"},
      {"triple-quoted key", "[S]\n\"\"\"k\"x\"\"\"=v\n", "S", "k\"x", "v"},
      {"dash keys numbered", "[S]\n-=a\n-=b\n", "S", "#2", "b"},
      {"dash count per section", "[S]\n-=a\n[T]\n-=b\n", "T", "#1", "b"},
      {"BOM skipped", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
      {"CR LF", "[S]\r\nk = v \r\n", "S", "k", "v"},
      {"no final line end", "[S]\nk=v", "S", "k", "v"},
      {"indented header", "  [S]\n\tk=v\n", "S", "k", "v"},
      {"header to last bracket", "[a]b] tail\nk=v\n", "a]b", "k", "v"},
      {"header name exact", "[ S ]\nk=v\n", " S ", "k", "v"},
      {"keys before header", "k=v\n[S]\n", "", "k", "v"},
      {"reference same section", "[S]\nbase=C:\\K\nin=%(base)s\\In\n", "S", "in", "C:\\K\\In"},
      {"reference unnamed section", "root=/r\n[S]\nin=%(root)s/in\n", "S", "in", "/r/in"},
      {"own section first", "x=0\n[S]\nx=1\ny=%(x)s\n", "S", "y", "1"},
      {"reference chain", "[S]\na=%(b)s!\nb=%(c)s\nc=z\n", "S", "a", "z!"},
      {"unknown reference stays", "[S]\na=%(nope)s %(b)s\nb=1\n", "S", "a", "%(nope)s 1"},
      {"reference in backquotes", "[S]\nb=1\na=`%(b)s;`\n", "S", "a", "1;"},
      {"reference loop bounded", "[S]\na=%(a)s\n", "S", "a", "%(a)s"},
  };
  for (const auto& c : cases) {
    auto file = parse(c.text);
    // An assertion ends the test at the first text that does not parse, because `file` holds no
    // value to look into then; a wrong value below lets the other rows run.
    ASSERT_TRUE(file) << c.name << ": " << file.error().message();
    const Section* s = file->section(c.section);
    ASSERT_NE(s, nullptr) << c.name;
    // Compares the optional from get() rather than value(), which would give an empty string for a
    // missing key as well and let the "empty value" row pass without the key.
    EXPECT_EQ(s->get(c.key), std::optional<std::string>(c.want)) << c.name;
  }
}

// A ';' or '#' straight after a non-blank character cuts a token and is
// marked; one after a blank is a comment, and quoted or continued values
// keep theirs.
TEST(IniSyntax, ValuesCutInsideATokenAreMarked) {
  using Cuts = std::vector<std::pair<std::string, char>>;
  // In "ab;cd ; note" the first ';' follows 'b' and makes the mark; the second is never looked at.
  // The continued value keeps b#c because the comment search is skipped for it, and the repeated
  // key loses its mark when the second, backquoted value is set.
  const struct {
    const char* name;
    std::string text;
    Cuts want;
  } cases[] = {
      {"token cut at #", "[S]\nt=ab#cd\n", {{"t", '#'}}},
      {"token cut at ;", "[S]\nt = ab;cd ; note\n", {{"t", ';'}}},
      {"two keys", "[S]\na=x#1\nb=ok\nc=y;2\n", {{"a", '#'}, {"c", ';'}}},
      {"comment after a blank", "[S]\n1=\xD0\x90  ; Nije u PDV 0%\nk=v\t# c\n", {}},
      {"value that is a comment", "[S]\nt= ; nothing\n", {}},
      {"backquoted", "[S]\nt=`ab#cd`\n", {}},
      {"triple-quoted", "[S]\nt=\"\"\"ab;cd\"\"\"\n", {}},
      {"continued", "[S]\nt=a \\\n b#c\n", {}},
      {"repeated key set again whole", "[S]\nt=ab#cd\nt=`ab#cd`\n", {}},
      {"repeated key cut again", "[S]\nt=ab\nt=ab;cd\n", {{"t", ';'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = parse(c.text);
    ASSERT_TRUE(file) << file.error().message();
    // Each text opens with [S], so the section pointer is not null here.
    EXPECT_EQ(file->section("S")->cut(), c.want);
  }
}

TEST(IniSyntax, KeyOrderAndCase) {
  auto file = parse("[S]\nb=1\na=2\nb=3\n[s]\nB=4\n");
  ASSERT_TRUE(file);
  // b comes first because it keeps the place of its first appearance, though its value 3 was read
  // last.
  const std::vector<std::pair<std::string, std::string>> want = {{"b", "3"}, {"a", "2"}};
  EXPECT_EQ(file->section("S")->entries(), want);
  // [s] is a section of its own and holds "B", so looking up "b" there finds nothing: section
  // names and keys are both case-sensitive.
  EXPECT_EQ(file->section("s")->get("b"), std::nullopt);
  EXPECT_EQ(file->section("x"), nullptr);
  EXPECT_EQ(file->value("x", "b"), "");
}

TEST(IniSyntax, CommentsAndEmptyLinesIgnored) {
  // The line "  ;[x" starts with ';' once its leading blanks are gone, so it is a comment and
  // opens no section "x".
  auto file = parse("; c\n# c\n\n   \n  ;[x\n[S]\n#k=v\n");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->section("S")->empty());
  EXPECT_EQ(file->section("x"), nullptr);
}

TEST(IniSyntax, ErrorTexts) {
  // The quoted line loses its leading blanks and line end but keeps trailing blanks, as "[Paths  "
  // shows. For an unclosed value the second text is the last line read: empty when the file ends
  // in LF or the value opened on the final line, otherwise that last line itself.
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"[Paths\nk=v\n", "unclosed section: [Paths"},
      {"  [Paths  \r\n", "unclosed section: [Paths  "},
      {"[]\n", "empty section name"},
      {"[S]\n\"abc=1\n", "missing closing key quote: \"abc=1"},
      {"[S]\n`abc=1\n", "missing closing key quote: `abc=1"},
      {"[S]\njust words\n", "key-value delimiter not found: just words"},
      {"[S]\n\"k\" v\n", "key-value delimiter not found: \"k\" v"},
      {"[S]\n=v\n", "empty key name: =v"},
      {"[S]\n  : v\n", "empty key name: : v"},
      {"[S]\nt=`open\nnext\n", "missing closing key quote from \"`open\\n\" to \"\""},
      {"[S]\nt=\"\"\"open\nmore \"x\"",
       "missing closing key quote from \"\\\"\\\"\\\"open\\n\" "
       "to \"more \\\"x\\\"\""},
      {"[S]\nt=`\xC4\x8C\t\x01", "missing closing key quote from \"`\xC4\x8C\\t\\x01\" to \"\""},
  };
  for (const auto& c : cases) {
    auto file = parse(c.text);
    ASSERT_FALSE(file) << c.want;
    EXPECT_EQ(file.error().message(), c.want);
  }
}

TEST(IniLoad, MissingFileIsNotFound) {
  testing::TempDir dir;
  auto file = load(dir.join("config.ini"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().isNotFound()) << file.error().message();

  // Same path as before, now with a file there, so the failure above came from its absence alone.
  testing::writeFile(dir.join("config.ini"), "[S]\nk=v\n");
  auto loaded = load(dir.join("config.ini"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value("S", "k"), "v");

  // A folder exists, so its error must not look like a missing file to callers that test
  // isNotFound().
  auto folder = load(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().isNotFound());
}

TEST(IniValueKinds, Integers) {
  // The limits are tested on both sides: 2147483648 fits the 64-bit conversion and fails the range
  // check after it, while the row of twenty nines already overflows the conversion.
  const struct {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {
      {"60", 60},
      {"+7", 7},
      {"-3", -3},
      {"010", 8},
      {"0", 0},
      {"00", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"-0x10", -16},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"08", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"0x", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"+-1", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << c.text;
}

TEST(IniValueKinds, YesNoWords) {
  for (const char* w :
       {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    EXPECT_EQ(parseYesNo(w), true) << w;
  }
  for (const char* w :
       {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
    EXPECT_EQ(parseYesNo(w), false) << w;
  }
  // Words are compared exactly, with no trimming or case folding, so " yes" and "yEs" are refused.
  for (const char* w : {"", "Y", "N", "yEs", "2", "enabled", " yes"}) {
    EXPECT_EQ(parseYesNo(w), std::nullopt) << w;
  }
}

TEST(IniValueKinds, Floats) {
  EXPECT_EQ(parseFloat("0.17"), 0.17);
  // Exact comparison holds here: both spellings name the same decimal number, which is rounded to
  // the same nearest double as the literal.
  EXPECT_EQ(parseFloat("1.7e-1"), 0.17);
  EXPECT_EQ(parseFloat("+0.5"), 0.5);
  EXPECT_EQ(parseFloat("-1"), -1.0);
  // The rejects take different ways out: "17%" and "0,17" stop before the end, "nan" and "inf"
  // convert but are not finite, and "1e999" is out of range.
  for (const char* bad : {"", "17%", "0,17", "abc", "nan", "inf", "+-1", "1e999"}) {
    EXPECT_EQ(parseFloat(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zrn::ini
