/*
 * Pins down how configuration text becomes a Config, and what a person is told along the way. Most
 * tests write a text to one file in a temporary folder, load it with loadConfig and check up to
 * three results: the Config or its error, the lines sent to the logger, and the optional list of
 * problems. The table from configKeys and the template from defaultConfigText are held against
 * each other and against the loader, so a key added in one place only makes a test fail. Helpers
 * build the smallest file that loads, so that a case spells out just the lines it is about.
 */
#include "core/config.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "core/ini.h"
#include "platform/paths.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

using CharMap = std::vector<std::pair<std::string, std::string>>;

// Captures the lines of a Logger without their date and time.
struct LineCapture {
  // Declared ahead of logger, so the vector exists before the callback can run and outlives the
  // logger that writes to it.
  std::vector<std::string> lines;
  // The callback holds a pointer to this object, so a LineCapture must stay where it was built.
  Logger logger{"", {[this](std::string_view l) {
                  // The prefix is 10 + 1 + 8 + 1 = 20 characters, so "2025/03/04 09:06:05 text\n"
                  // is kept as "text". A line shorter than 20 bytes would make substr throw, and
                  // the pop_back below needs at least one byte more and takes off exactly one.
                  std::string s(l.substr(20));  // "YYYY/MM/DD HH:MM:SS "
                  s.pop_back();                 // line end
                  lines.push_back(std::move(s));
                  return true;
                }}};
};

// GoogleTest builds a new fixture for each test, so the folder and the captured lines start afresh
// there. Within one test they are shared by all cases of its table: lines add up until they are
// cleared.
class ConfigFile : public ::testing::Test {
 protected:
  // Loads without a problems list, so only the logger can speak here; tests of the problems call
  // loadConfig themselves. Every call writes to the same path, and the table tests rely on the new
  // text taking the place of the old.
  Result<Config> load(const std::string& text) {
    testing::writeFile(path(), text);
    return loadConfig(path(), warnings.logger);
  }
  // Only names the file. Until a test writes it, nothing is there, which the not-found test
  // depends on.
  std::string path() const { return dir.join("config.ini"); }

  testing::TempDir dir;
  LineCapture warnings;
};

// A minimal valid file followed by `extra` lines.
std::string withRequired(const std::string& extra) {
  // The text ends inside [API], so extra lines without a header of their own belong to [API]:
  // "Timeout=7\n" sets [API] Timeout. Naming [Paths] or [API] again in `extra` goes on with that
  // section, and a key repeated there wins over the one here. On its own this text must load
  // without any problem, or the exact lists compared further down would all gain an entry.
  return "[Paths]\nWatchDir=/in\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\n"
         "BearerToken=tok\n" +
         extra;
}

// Each case pairs a text with a check of only the members it is about. Values that cannot be read
// fall back to the default and the load still succeeds, so a wrong value shows in the member, not
// as an error.
TEST_F(ConfigFile, ValueKindsAndMapRules) {
  const struct {
    const char* name;
    std::string text;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"defaults", withRequired(""),
       [](const Config& c) {
         // None of these keys is in the minimal file, so this is what a missing key gives. The
         // three maps come from the same functions that the template is checked against.
         EXPECT_EQ(c.Timeout, std::chrono::seconds(60));
         EXPECT_EQ(c.RetryAttempts, 3);
         EXPECT_EQ(c.InvoiceType, "Normal");
         EXPECT_EQ(c.LogFilePath, "agent.log");
         EXPECT_TRUE(c.LogToConsole);
         EXPECT_EQ(c.TaxLabels, defaultTaxLabels());
         EXPECT_EQ(c.TaxRates, defaultTaxRates());
         EXPECT_EQ(c.CharacterMapping, defaultCharacterMapping());
       }},
      {"empty endpoint takes loopback default",
       "[Paths]\nWatchDir=/in\n[API]\nEndpoint=\nBearerToken=tok\n",
       [](const Config& c) { EXPECT_EQ(c.Endpoint, "http://127.0.0.1:3566/api/invoices"); }},
      {"Timeout=abc", withRequired("Timeout=abc\n"),
       [](const Config& c) { EXPECT_EQ(c.Timeout, std::chrono::seconds(60)); }},
      {"Timeout=010 is octal", withRequired("Timeout=010\n"),
       [](const Config& c) { EXPECT_EQ(c.Timeout, std::chrono::seconds(8)); }},
      {"Timeout=0", withRequired("Timeout=0\n"),
       [](const Config& c) { EXPECT_EQ(c.Timeout, std::chrono::seconds(0)); }},
      {"integers", withRequired("RetryAttempts=0x0A\nRetryDelay=1_0\n[Service]\nPollInterval=-5\n"),
       [](const Config& c) {
         // Integers follow prefix rules: 0x0A is hexadecimal 10, and the underscore in 1_0 only
         // separates digits. The negative PollInterval is readable, so it is kept as it is and not
         // swapped for the default.
         EXPECT_EQ(c.RetryAttempts, 10);
         EXPECT_EQ(c.RetryDelay, 10);
         EXPECT_EQ(c.PollInterval, -5);
       }},
      {"Console=Y is no word", withRequired("[Logging]\nConsole=Y\n"),
       [](const Config& c) { EXPECT_TRUE(c.LogToConsole); }},
      {"Console=off", withRequired("[Logging]\nConsole=off\n"),
       [](const Config& c) { EXPECT_FALSE(c.LogToConsole); }},
      {"yes/no words", withRequired("[Test]\nDryRun=On\n[Receipt]\nSaveText=0\nSaveImage=t\n"),
       [](const Config& c) {
         // Each expected value is the opposite of the default (no, yes, no), so a word that was
         // not understood could not pass by falling back.
         EXPECT_TRUE(c.DryRun);
         EXPECT_FALSE(c.SaveReceiptText);
         EXPECT_TRUE(c.SaveReceiptImage);
       }},
      {"tax labels replace defaults", withRequired("[TaxLabels]\n3=\xD0\x93\n"),
       [](const Config& c) {
         // One entry in the section is enough to drop the whole built-in map: labels are replaced,
         // not merged, and a file must list each label it wants.
         EXPECT_EQ(c.TaxLabels, (std::map<std::string, std::string>{{"3", "\xD0\x93"}}));
       }},
      {"empty tax label kept", withRequired("[TaxLabels]\n1=\n"),
       [](const Config& c) {
         // An empty value counts as an entry here, unlike an empty Endpoint, which takes its
         // default.
         EXPECT_EQ(c.TaxLabels, (std::map<std::string, std::string>{{"1", ""}}));
       }},
      {"unreadable tax rates give an empty map", withRequired("[TaxRates]\n2=17%\n"),
       [](const Config& c) { EXPECT_TRUE(c.TaxRates.empty()); }},
      {"tax rates keep readable entries", withRequired("[TaxRates]\n1=x\n2=1.7e-1\n"),
       [](const Config& c) {
         // The unreadable rate for 1 is dropped alone, and 1.7e-1 reads as 0.17. In the case
         // before, no entry is readable and the map ends up empty: once the section has entries,
         // the built-in rates do not come back.
         EXPECT_EQ(c.TaxRates, (std::map<std::string, double>{{"2", 0.17}}));
       }},
      {"character mapping in file order",
       withRequired("[CharacterMapping]\n~=\xC4\x8C\n\"[\"=x\n`=`=y\n"),
       [](const Config& c) {
         // The order is part of the result, hence a vector of pairs. The keys stand in descending
         // byte order, so a sorted container would fail. Quoting lets a key hold what is otherwise
         // syntax: "[" in double quotes does not open a section, and = in backquotes does not end
         // the key.
         EXPECT_EQ(c.CharacterMapping, (CharMap{{"~", "\xC4\x8C"}, {"[", "x"}, {"=", "y"}}));
       }},
      {"# cuts the token", withRequired("[API]\nBearerToken=abc#def\n"),
       [](const Config& c) { EXPECT_EQ(c.BearerToken, "abc"); }},
      {"backquotes keep #", withRequired("[API]\nBearerToken=`abc#def`\n"),
       [](const Config& c) { EXPECT_EQ(c.BearerToken, "abc#def"); }},
      {"continuation swallows next key",
       "[API]\nBearerToken=t\n[Paths]\nWatchDir=C:\\In\\\nArchiveDir=C:\\Arc\n",
       [](const Config& c) {
         EXPECT_EQ(c.WatchDir, "C:\\InArchiveDir=C:\\Arc");
         EXPECT_EQ(c.ArchiveDir, "");
       }},
      {"empty line ends continuation",
       "[API]\nBearerToken=t\n[Paths]\nWatchDir=C:\\In\\\n\nArchiveDir=C:\\Arc\n",
       [](const Config& c) {
         // The empty line is what gets joined, so it adds nothing to the value, and the line after
         // it is read as a key again.
         EXPECT_EQ(c.WatchDir, "C:\\In");
         EXPECT_EQ(c.ArchiveDir, "C:\\Arc");
       }},
      {"repeated key takes second", withRequired("[Paths]\nWatchDir=/second\n"),
       [](const Config& c) { EXPECT_EQ(c.WatchDir, "/second"); }},
      {"portal", withRequired("[Portal]\nURL=https://127.0.0.1:1\nCAFile=/ca.pem\n"),
       [](const Config& c) {
         EXPECT_EQ(c.PortalURL, "https://127.0.0.1:1");
         EXPECT_EQ(c.PortalCAFile, "/ca.pem");
         // The section is there but this key is not, so the default is taken key by key, not
         // section by section.
         EXPECT_EQ(c.AlertAfterMinutes, 30);
       }},
      {"alert after", withRequired("[Portal]\nAlertAfterMinutes=0\n"),
       [](const Config& c) { EXPECT_EQ(c.AlertAfterMinutes, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load(c.text);
    // The check below dereferences the result, so a refused load has to end the test here, with
    // the loader's message as the reason.
    ASSERT_TRUE(config) << config.error().message();
    c.check(*config);
  }
  // Looks at the lines of all cases together: a fallback to a default is never reported through
  // the logger, only through the problems list, which load() does not ask for.
  EXPECT_TRUE(warnings.lines.empty());
}

// Messages are compared whole. All gaps in the required fields share one message, and an error of
// the parser passes through without a prefix. Keys ahead of the first header belong to no named
// section, so they do not count as [Paths] or [API] keys even when the names match.
TEST_F(ConfigFile, Refusals) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty file", "", "missing required configuration fields"},
      {"no WatchDir", "[API]\nBearerToken=t\n", "missing required configuration fields"},
      {"no BearerToken", "[Paths]\nWatchDir=/in\n", "missing required configuration fields"},
      {"keys ahead of the first section", "WatchDir=/in\nBearerToken=t\n[Paths]\n",
       "missing required configuration fields"},
      {"section names match case", "[paths]\nWatchDir=/in\n[API]\nBearerToken=t\n",
       "missing required configuration fields"},
      {"syntax error unchanged", withRequired("[Logging\n"), "unclosed section: [Logging"},
  };
  for (const auto& c : cases) {
    auto config = load(c.text);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().message(), c.want) << c.name;
  }
}

// The error keeps its kind, so a caller can tell an absent file from one that was refused.
TEST_F(ConfigFile, MissingFileIsNotFound) {
  auto config = loadConfig(path(), warnings.logger);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().isNotFound());
}

TEST_F(ConfigFile, TestModeForcesTraining) {
  const std::string kOverride =
      "   Automatically overriding to 'Training' to prevent real fiscal invoices";
  // `invoice` is the body of the [Invoice] section. When empty, the default Normal is what gets
  // reported and overridden. The comparison is exact: "training" is overridden like any other
  // type, with both lines logged, while "Training" passes in silence.
  const struct {
    std::string invoice;
    std::vector<std::string> want;
  } cases[] = {
      {"",
       {"\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: TestMode is enabled but InvoiceType is 'Normal'",
        kOverride}},
      {"InvoiceType=training\n",
       {"\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: TestMode is enabled but InvoiceType is 'training'",
        kOverride}},
      {"InvoiceType=Training\n", {}},
  };
  for (const auto& c : cases) {
    // The capture is shared by all cases, so without this the third case would still see the lines
    // of the first two.
    warnings.lines.clear();
    auto config = load(withRequired("[Invoice]\n" + c.invoice + "[Test]\nTestMode=yes\n"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->InvoiceType, "Training");
    EXPECT_EQ(warnings.lines, c.want);
  }

  // The lines come before the required-field check, which still refuses.
  warnings.lines.clear();
  // This text has neither WatchDir nor BearerToken, and 1 counts as yes. The load fails, yet both
  // override lines must already have been logged.
  auto refused = load("[Test]\nTestMode=1\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(warnings.lines.size(), 2u);
}

// The template loads back to exactly the built-in defaults, for the folders
// of each OS.
TEST_F(ConfigFile, TemplateLoadsBackToDefaults) {
  // The folders are an argument of defaultConfigText, so the templates of both systems are checked
  // on whichever one runs the test.
  const platform::DefaultLocations flavours[] = {
      {"C:\\KAVRENA\\Inbox", "C:\\KAVRENA\\Archive", "C:\\KAVRENA\\Error",
       "C:\\KAVRENA\\Processing", "C:\\KAVRENA\\Logs\\agent.log", "zrnagent.exe"},
      {"/var/lib/kavrena/Inbox", "/var/lib/kavrena/Archive", "/var/lib/kavrena/Error",
       "/var/lib/kavrena/Processing", "/var/log/kavrena/agent.log", "zrnagent"},
  };
  // Single-digit values make the zero padding visible: month 3 and second 5 must come out as 03
  // and 05 in the header. The time is passed in, so the text does not depend on the clock.
  platform::LocalTime t;
  t.year = 2025;
  t.month = 3;
  t.day = 4;
  t.hour = 9;
  t.minute = 6;
  t.second = 5;
  for (const auto& where : flavours) {
    SCOPED_TRACE(where.watchDir);
    std::string text = defaultConfigText(t, where);
    EXPECT_TRUE(text.starts_with("; Kavrena Configuration\n; Generated: 2025-03-04 09:06:05\n\n["));
    // Lines end in a bare newline for both flavours, the Windows one included.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));

    testing::writeFile(path(), text);
    std::vector<std::string> problems;
    // Called directly, not through load(), because the problems list is wanted as well.
    auto c = loadConfig(path(), warnings.logger, &problems);
    ASSERT_TRUE(c) << c.error().message();
    // Every key of the template is a setting: only the token asks for work.
    EXPECT_EQ(problems, std::vector<std::string>{
                            "WARNING: [API] BearerToken is still the template's placeholder: "
                            "set the terminal's token"});
    EXPECT_EQ(c->WatchDir, where.watchDir);
    EXPECT_EQ(c->ArchiveDir, where.archiveDir);
    EXPECT_EQ(c->ErrorDir, where.errorDir);
    EXPECT_EQ(c->ProcessingDir, where.processingDir);
    EXPECT_EQ(c->LogFilePath, where.logFile);
    EXPECT_EQ(c->Endpoint, "http://192.168.1.100:3566/api/invoices");  // read, never contacted
    // Only that there is a value is checked: an empty token would be refused as a missing required
    // field. That it is the placeholder already follows from the one expected problem above.
    EXPECT_FALSE(c->BearerToken.empty());
    EXPECT_EQ(c->PINCode, "");
    EXPECT_EQ(c->RequestID, "12345");
    EXPECT_EQ(c->Timeout, std::chrono::seconds(60));
    EXPECT_EQ(c->RetryAttempts, 3);
    EXPECT_EQ(c->RetryDelay, 1);
    EXPECT_EQ(c->InvoiceType, "Normal");
    EXPECT_EQ(c->TransactionType, "Sale");
    EXPECT_EQ(c->PaymentType, "Cash");
    EXPECT_EQ(c->DefaultCashier, "Agent");
    EXPECT_EQ(c->DefaultBuyerID, "");
    EXPECT_EQ(c->InvoiceNumberPrefix, "");
    EXPECT_FALSE(c->TestMode);
    EXPECT_EQ(c->TestInvoiceFile, "");
    EXPECT_FALSE(c->DryRun);
    EXPECT_EQ(c->LogLevel, "INFO");
    EXPECT_EQ(c->MaxLogSize, 10);
    EXPECT_EQ(c->MaxBackups, 30);
    EXPECT_TRUE(c->LogToConsole);
    EXPECT_TRUE(c->ProcessOnStartup);
    EXPECT_EQ(c->PollInterval, 60);
    EXPECT_EQ(c->MaxConcurrent, 1);
    EXPECT_EQ(c->FileEncoding, "UTF-8");
    EXPECT_EQ(c->SettleSeconds, 5);
    // The one setting whose template value is not the default of a missing
    // key: configurations written before it keep filing errors.
    EXPECT_TRUE(c->HoldWhenTerminalUnavailable);
    // Looks at the initial value of the struct itself, with no load involved, to hold the two
    // values side by side.
    EXPECT_FALSE(Config{}.HoldWhenTerminalUnavailable);
    // Entries in these sections replace the built-in map, so a template that wrote only some of
    // them would lose the rest. For the character mapping the order must match as well.
    EXPECT_EQ(c->TaxLabels, defaultTaxLabels());
    EXPECT_EQ(c->TaxRates, defaultTaxRates());
    EXPECT_EQ(c->CharacterMapping, defaultCharacterMapping());
    EXPECT_FALSE(c->SaveReceiptImage);
    EXPECT_TRUE(c->SaveReceiptText);
    EXPECT_EQ(c->ReceiptImageDir, "");
    EXPECT_EQ(c->ReceiptImageFormat, "Png");
    EXPECT_EQ(c->PortalURL, "");
    EXPECT_EQ(c->PortalCAFile, "");
    EXPECT_EQ(c->AlertAfterMinutes, 30);
  }
  EXPECT_TRUE(warnings.lines.empty());
}

// The comment above a key of the template says what the key does, not how
// it came to be.
TEST_F(ConfigFile, TemplateCommentsSayWhatKeysDo) {
  // The real folders and an unset time will do, since only the comments above the keys are looked
  // at.
  const std::string text = defaultConfigText(platform::LocalTime{}, platform::defaultLocations());
  // The comment lines between the key's line and the blank line before it.
  auto commentOf = [&](const std::string& key) {
    // With the newline in front and the = behind, the name matches only as a key at the start of a
    // line, not as a word inside a comment or as the tail of a longer key.
    size_t at = text.find("\n" + key + "=");
    // A key that is not in the template gives an empty string, which the loop below turns into a
    // failure naming the key.
    if (at == std::string::npos) return std::string();
    // Takes the nearest blank line before the key. From "\n\n; A\n; B\nKey=" the result is "; A\n;
    // B": begin + 2 skips the blank line, and the length stops ahead of the newline before the
    // key. Were two keys to share a block, the text of the earlier one would be included.
    size_t begin = text.rfind("\n\n", at);
    return text.substr(begin + 2, at - begin - 2);
  };
  // Phrases are searched in the raw text, line breaks and comment signs included. A phrase must
  // therefore stand on one line of the template, and rewrapping a comment there can fail this test
  // without a word being changed.
  const struct {
    const char* key;
    std::vector<const char*> says;
    std::vector<const char*> never;
  } cases[] = {
      {"Timeout",
       {"Time limit of one request to the terminal, in seconds"},
       {"was 30s", "increased"}},
      {"TestMode",
       {"every invoice goes to the terminal as a Training", "sales of the inbox",
        "real sales are not fiscalised"},
       {"processes test files only"}},
      {"MaxConcurrent",
       {"A terminal signs one invoice", "at a time", "more than 1", "Timeout", "outcome", "Keep 1"},
       {}},
      {"SettleSeconds",
       {"does not yet look like a whole sale", "no sale", "no payment line", "line end",
        "unchanged", "in pieces", "once, whole", "look whole are taken", "at once"},
       {}},
  };
  for (const auto& c : cases) {
    const std::string comment = commentOf(c.key);
    // Needed ahead of the loops: on an empty comment every check of `never` would pass without
    // having looked at anything.
    ASSERT_FALSE(comment.empty()) << c.key;
    for (const char* phrase : c.says) {
      EXPECT_NE(comment.find(phrase), std::string::npos) << c.key << ": " << phrase << "\n"
                                                         << comment;
    }
    for (const char* phrase : c.never) {
      EXPECT_EQ(comment.find(phrase), std::string::npos) << c.key << ": " << phrase << "\n"
                                                         << comment;
    }
  }
}

// What a person must fix is named: section, key, the default taken; never a
// secret's value.
TEST_F(ConfigFile, ProblemsNameTheFix) {
  const struct {
    const char* name;
    std::string text;
    // Compared whole, so number and order count. In [Logging], Console=Y is named ahead of the
    // refused Level and MaxSize although it is written after them. Limits quote the number that
    // was read, so MaxSize=0x0 appears as 0. Silence is tested too: an empty MaxSize, a tax rate
    // of 0, any key in [TaxLabels], and a ';' after spaces raise nothing, while the '#' and ';'
    // inside the token and the PIN do.
    std::vector<std::string> problems;
    // False only for the case without its required fields. The list must be filled there as well,
    // since it says which field is missing while the error does not.
    bool loads;
  } cases[] = {
      {"clean", withRequired("[Logging]\nConsole=off\nMaxSize=\n"), {}, true},
      {"unreadable values",
       withRequired("Timeout=abc\nRetryAttempts=3x\n[Logging]\nConsole=Y\n"
                    "[Receipt]\nSaveImage=maybe\n"),
       {"WARNING: [API] Timeout=abc is not a whole number of seconds; using the default 60",
        "WARNING: [API] RetryAttempts=3x is not a whole number; using the default 3",
        "WARNING: [Logging] Console=Y is not yes or no; using the default yes",
        "WARNING: [Receipt] SaveImage=maybe is not yes or no; using the default no"},
       true},
      {"log limits refused after the values that cannot be read",
       withRequired("[Logging]\nLevel=TRACE\nMaxSize=0x0\nMaxBackups=-1\nConsole=Y\n"
                    "[Service]\nPollInterval=often\nSettleSeconds=-2\n"
                    "[Portal]\nAlertAfterMinutes=-5\n"),
       {"WARNING: [Logging] Console=Y is not yes or no; using the default yes",
        "WARNING: [Logging] Level=TRACE is not DEBUG, INFO, WARN or ERROR; using the default INFO",
        "WARNING: [Logging] MaxSize=0 is not a size in megabytes; using the default 10",
        "WARNING: [Logging] MaxBackups=-1 is not a number of files; using the default 30",
        "WARNING: [Service] PollInterval=often is not a whole number; using the default 60",
        "WARNING: [Service] SettleSeconds=-2 is not a number of seconds; using the default 5",
        "WARNING: [Portal] AlertAfterMinutes=-5 is not a number of minutes; using the default 30"},
       true},
      {"tax rate left out",
       withRequired("[TaxRates]\n2=17%\n4=0\n"),
       {"WARNING: [TaxRates] 2=17% is not a number; the entry is left out (17% is 0.17)"},
       true},
      {"misspelt keys and sections",
       withRequired("Endpiont=x\nbearertoken=y\nPinCode=1234\nColour=blue\n"
                    "[paths]\nWatchDir=/x\n[Shop]\nName=A\n[TaxLabels]\n7=Ж\n"),
       {"WARNING: [API] Endpiont is not a setting - did you mean Endpoint?",
        "WARNING: [API] bearertoken is not a setting - did you mean BearerToken?",
        "WARNING: [API] PinCode is not a setting - did you mean PINCode?",
        "WARNING: [API] Colour is not a setting; it is ignored",
        "WARNING: [paths] is not a section - did you mean [Paths]?",
        "WARNING: [Shop] is not a section; its keys are ignored"},
       true},
      {"no terminal address, placeholder token",
       "[Paths]\nWatchDir=/in\n[API]\nBearerToken=" + std::string(kPlaceholderToken) + "\n",
       {"WARNING: [API] Endpoint is not set: using http://127.0.0.1:3566/api/invoices (this "
        "computer); set it to the terminal's address",
        "WARNING: [API] BearerToken is still the template's placeholder: set the terminal's "
        "token"},
       true},
      {"value cut inside a token: the key and the backquotes, never the value",
       "[Paths]\nWatchDir=/in\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\n"
       "BearerToken=s3cr#t-token\nPINCode=12;34\n[TaxLabels]\n1=A  ; comment\n",
       {"WARNING: [API] BearerToken is cut at the '#' in its value and only the part before it "
        "is used; write a value holding '#' or ';' in backquotes: BearerToken=`...`",
        "WARNING: [API] PINCode is cut at the ';' in its value and only the part before it is "
        "used; write a value holding '#' or ';' in backquotes: PINCode=`...`"},
       true},
      {"required fields",
       "[API]\nEndpoint=http://127.0.0.1:9/api/invoices\nPINCode=\n",
       {"WARNING: [Paths] WatchDir is missing or empty: it is required (the inbox folder)",
        "WARNING: [API] BearerToken is missing or empty: it is required (the terminal's token)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(path(), c.text);
    std::vector<std::string> problems;
    auto loaded = loadConfig(path(), warnings.logger, &problems);
    // Does not stop on a refusal, so the problems of a file that does not load are compared too.
    EXPECT_EQ(loaded.has_value(), c.loads);
    EXPECT_EQ(problems, c.problems);
  }
  // A secret that cannot be what it should is never echoed: the token and
  // the PIN are plain text, so nothing about their values is reported.
  testing::writeFile(
      path(), withRequired("PINCode=12ab\n").replace(withRequired("").find("tok"), 3, "s3cr3t"));
  // The file now holds BearerToken=s3cr3t and PINCode=12ab. The position of the lower-case "tok"
  // is looked up in the text without extra lines, which works because extra lines are only ever
  // added at the end.
  std::vector<std::string> problems;
  ASSERT_TRUE(loadConfig(path(), warnings.logger, &problems));
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(warnings.lines.empty());
}

// The keys a line each, "[Section] Key", or "[Section]" for a section of
// free keys: a difference shows as a diff of lines.
std::string keyLines(const std::vector<ConfigKey>& keys) {
  std::string lines;
  for (const auto& k : keys) {
    lines += k.key.empty() ? fmt::format("[{}]\n", k.section)
                           : fmt::format("[{}] {}\n", k.section, k.key);
  }
  return lines;
}

// The template writes exactly the keys that are read, each in its section
// and in the same order: a key added to one and not the other shows here.
TEST(ConfigKeys, TemplateWritesEveryKeyThatIsRead) {
  // Parsed without loadConfig, so a key that the loader does not know is seen here as well.
  auto file = ini::parse(defaultConfigText(platform::LocalTime{}, platform::defaultLocations()));
  ASSERT_TRUE(file) << file.error().message();
  const std::vector<ConfigKey> table = configKeys();
  std::vector<ConfigKey> written;
  for (const auto& section : file->sections()) {
    // In the table an empty key marks a section whose keys the user chooses. Its entries are not
    // compared one by one; the section counts as a single line.
    const bool freeKeys = std::any_of(table.begin(), table.end(), [&](const ConfigKey& k) {
      return k.section == section.name() && k.key.empty();
    });
    if (freeKeys || section.entries().empty()) {
      // A named section without entries is listed as "[Name]", so it shows as a difference unless
      // the table has it as a section of free keys. The nameless section is passed over only when
      // empty: a key in it would reach the loop below and show as "[] key".
      if (!section.name().empty()) written.push_back({section.name(), ""});
      continue;
    }
    for (const auto& [key, value] : section.entries()) written.push_back({section.name(), key});
  }
  EXPECT_EQ(keyLines(written), keyLines(table));
}

// Every key is recognised in its own section only: spelt in lower case it is
// named back as the key, and elsewhere it is not a setting.
TEST_F(ConfigFile, EveryKeyIsKnownInItsSection) {
  for (const ConfigKey& k : configKeys()) {
    // A section of free keys has no fixed name to misspell.
    if (k.key.empty()) continue;
    SCOPED_TRACE(fmt::format("[{}] {}", k.section, k.key));
    const std::string lower = ascii::toLower(k.key);
    // Picks a section that does not own the key: [Web], or [Portal] for the keys of [Web] itself.
    // For [Web] Listen the file gets listen under [Web] and Listen under [Portal], and both must
    // be reported.
    const std::string other = k.section == "Web" ? "Portal" : "Web";
    // The required lines keep the load itself successful, so only the problems decide. The value 1
    // does not matter, as neither line may be taken as a setting.
    testing::writeFile(path(), withRequired(fmt::format("[{}]\n{}=1\n[{}]\n{}=1\n", k.section,
                                                        lower, other, k.key)));
    std::vector<std::string> problems;
    ASSERT_TRUE(loadConfig(path(), warnings.logger, &problems));
    const std::string misspelt = fmt::format("WARNING: [{}] {} is not a setting - did you mean {}?",
                                             k.section, lower, k.key);
    EXPECT_NE(std::find(problems.begin(), problems.end(), misspelt), problems.end())
        << fmt::format("{}", fmt::join(problems, "\n"));
    const bool namedElsewhere =
        std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
          // Only the start is compared, because the ending varies: a similar name in the other
          // section brings a suggestion, otherwise the key is said to be ignored.
          return p.starts_with(fmt::format("WARNING: [{}] {} is not a setting", other, k.key));
        });
    EXPECT_TRUE(namedElsewhere) << fmt::format("{}", fmt::join(problems, "\n"));
  }
}

// Each key reaches its own member: every one set to a value that is not its
// default.
TEST_F(ConfigFile, EveryKeyFillsItsMember) {
  std::vector<std::string> problems;
  testing::writeFile(path(),
                     "[Paths]\nWatchDir=/w\nArchiveDir=/a\nErrorDir=/e\nProcessingDir=/p\n"
                     "[API]\nEndpoint=http://127.0.0.1:9/x\nBearerToken=tok\nPINCode=1234\n"
                     "RequestID=r\nTimeout=7\nRetryAttempts=5\nRetryDelay=6\n"
                     "[Invoice]\nInvoiceType=Training\nTransactionType=Refund\nPaymentType=Card\n"
                     "DefaultCashier=Ana\nDefaultBuyerID=b\nInvoiceNumberPrefix=P-\n"
                     "[Test]\nTestMode=yes\nTestInvoiceFile=t.json\nDryRun=yes\n"
                     "[Logging]\nLevel=DEBUG\nFilePath=/l.log\nMaxSize=2\nMaxBackups=0\n"
                     "Console=no\n"
                     "[Service]\nProcessOnStartup=no\nPollInterval=9\nMaxConcurrent=2\n"
                     "FileEncoding=Windows-1250\nSettleSeconds=0\nHoldWhenTerminalUnavailable=yes\n"
                     "[TaxLabels]\n3=G\n[TaxRates]\n3=0.1\n[CharacterMapping]\n|=x\n"
                     "[Receipt]\nSaveImage=yes\nSaveText=no\nImageDir=/img\nImageFormat=Pdf\n"
                     "[Portal]\nURL=https://127.0.0.1:1\nCAFile=/ca.pem\n"
                     "[Web]\nListen=127.0.0.1:8733\n");
  auto c = loadConfig(path(), warnings.logger, &problems);
  ASSERT_TRUE(c) << c.error().message();
  // An empty list shows that each key was recognised where it stands and its value accepted. The
  // zeros for MaxBackups and SettleSeconds are therefore within their limits, while negative
  // values are refused in the test of the problems.
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
  // TestMode is on, so silence here means that Training was read from the file and not put in by
  // the override.
  EXPECT_TRUE(warnings.lines.empty());
  EXPECT_EQ(c->WatchDir, "/w");
  EXPECT_EQ(c->ArchiveDir, "/a");
  EXPECT_EQ(c->ErrorDir, "/e");
  EXPECT_EQ(c->ProcessingDir, "/p");
  EXPECT_EQ(c->Endpoint, "http://127.0.0.1:9/x");
  EXPECT_EQ(c->BearerToken, "tok");
  EXPECT_EQ(c->PINCode, "1234");
  EXPECT_EQ(c->RequestID, "r");
  EXPECT_EQ(c->Timeout, std::chrono::seconds(7));
  EXPECT_EQ(c->RetryAttempts, 5);
  EXPECT_EQ(c->RetryDelay, 6);
  EXPECT_EQ(c->InvoiceType, "Training");
  EXPECT_EQ(c->TransactionType, "Refund");
  EXPECT_EQ(c->PaymentType, "Card");
  EXPECT_EQ(c->DefaultCashier, "Ana");
  EXPECT_EQ(c->DefaultBuyerID, "b");
  EXPECT_EQ(c->InvoiceNumberPrefix, "P-");
  EXPECT_TRUE(c->TestMode);
  EXPECT_EQ(c->TestInvoiceFile, "t.json");
  EXPECT_TRUE(c->DryRun);
  EXPECT_EQ(c->LogLevel, "DEBUG");
  EXPECT_EQ(c->LogFilePath, "/l.log");
  EXPECT_EQ(c->MaxLogSize, 2);
  EXPECT_EQ(c->MaxBackups, 0);
  EXPECT_FALSE(c->LogToConsole);
  EXPECT_FALSE(c->ProcessOnStartup);
  EXPECT_EQ(c->PollInterval, 9);
  EXPECT_EQ(c->MaxConcurrent, 2);
  EXPECT_EQ(c->FileEncoding, "Windows-1250");
  EXPECT_EQ(c->SettleSeconds, 0);
  EXPECT_TRUE(c->HoldWhenTerminalUnavailable);
  EXPECT_EQ(c->TaxLabels, (std::map<std::string, std::string>{{"3", "G"}}));
  EXPECT_EQ(c->TaxRates, (std::map<std::string, double>{{"3", 0.1}}));
  EXPECT_EQ(c->CharacterMapping, (CharMap{{"|", "x"}}));
  EXPECT_TRUE(c->SaveReceiptImage);
  EXPECT_FALSE(c->SaveReceiptText);
  EXPECT_EQ(c->ReceiptImageDir, "/img");
  EXPECT_EQ(c->ReceiptImageFormat, "Pdf");
  EXPECT_EQ(c->PortalURL, "https://127.0.0.1:1");
  EXPECT_EQ(c->PortalCAFile, "/ca.pem");
  EXPECT_EQ(c->WebListen, "127.0.0.1:8733");
}

// No value means no suggestion. Swapped, missing and added letters are forgiven. Case hardly
// counts: ENDPOINT differs from Endpoint in seven letters and is still matched. PIN lacks four
// letters of PINCode, which is too far to be a slip.
TEST(NearestName, FindsSlipsOnly) {
  const std::vector<std::string> keys = {"Endpoint", "BearerToken",   "PINCode",
                                         "Timeout",  "RetryAttempts", "RetryDelay"};
  const struct {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"Endpiont", "Endpoint"},          {"endpoint", "Endpoint"},
      {"ENDPOINT", "Endpoint"},          {"Timout", "Timeout"},
      {"RetryDelays", "RetryDelay"},     {"PIN", std::nullopt},
      {"Colour", std::nullopt},          {"", std::nullopt},
      {"RetryAttempt", "RetryAttempts"},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestName(c.name, keys), c.want) << c.name;
}

TEST_F(ConfigFile, CreateDefaultConfigWritesThisSystemsTemplate) {
  testing::writeFile(path(), std::string(50000, 'x'));  // replaced, not appended to
  ASSERT_TRUE(createDefaultConfig(path()));
  auto c = loadConfig(path(), warnings.logger);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->WatchDir, platform::defaultLocations().watchDir);
  EXPECT_EQ(c->LogFilePath, platform::defaultLocations().logFile);
  // It holds the bearer token and the PIN: its owner's alone, also when it
  // replaced a file that others could read. (Windows: folder permissions.)
  if (std::filesystem::path::preferred_separator == '/') {
    auto bits = std::filesystem::status(platform::pathFromUtf8(path())).permissions();
    // Exact equality: read and write for the owner, with no bit for group, others or execution.
    EXPECT_EQ(bits, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The first check covered a file that was already there; removing it makes the second call
    // create one, which must end with the same bits.
    std::filesystem::remove(platform::pathFromUtf8(path()));
    ASSERT_TRUE(createDefaultConfig(path()));
    bits = std::filesystem::status(platform::pathFromUtf8(path())).permissions();
    EXPECT_EQ(bits, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // The folder "missing" does not exist, and it is not created on the way: the call fails as not
  // found.
  auto refused = createDefaultConfig(dir.join("missing/config.ini"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isNotFound()) << refused.error().message();
}

}  // namespace
}  // namespace zrn
