/*
 * Checks the file functions of the platform layer against the real disk, so that their contents,
 * error codes and error texts are what callers can count on. Tests that touch the disk each work
 * in a TempDir of their own, and share no state. Where the order of operations or a failure
 * matters, a FaultyFs stands in the path of the calls for as long as it lives: it records them and
 * can make chosen ones fail. The pattern and name rules at the end are tables of cases that need
 * no disk.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "support/faulty_fs.h"
#include "support/fixtures.h"

namespace zrn::platform {
namespace {

using zrn::testing::FaultyFs;
using zrn::testing::TempDir;

// Gives the names of all entries in the folder, so a test that compares the whole list also
// notices a leftover temporary file. They are sorted because directory_iterator promises no order.
std::vector<std::string> folderNames(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(pathFromUtf8(dir.path()))) {
    names.push_back(utf8FromPath(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RenameTest, NoReplaceRefusesAnExistingTargetAndKeepsBoth) {
  TempDir dir;
  std::string from = dir.join("a.inp"), to = dir.join("b.inp");
  ASSERT_TRUE(writeFile(from, "first"));
  ASSERT_TRUE(writeFile(to, "second"));

  auto r = renameNoReplace(from, to);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::errc::file_exists);
  // The text is fixed in full, since it names the step and both paths ahead of the reason.
  EXPECT_EQ(r.error().message(), "rename " + from + " " + to + ": file exists");
  EXPECT_EQ(readFile(from).value(), "first");
  EXPECT_EQ(readFile(to).value(), "second");
}

TEST(RenameTest, MovesIntoAFreeName) {
  TempDir dir;
  // The target folder has to exist first: a rename does not make it.
  ASSERT_TRUE(createDirectories(dir.join("sub")));
  std::string from = dir.join("a.inp"), to = dir.join("sub/a.inp");
  ASSERT_TRUE(writeFile(from, "x"));
  ASSERT_TRUE(renameNoReplace(from, to));
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(readFile(to).value(), "x");
}

TEST(RenameTest, ReplaceOverwritesTheTarget) {
  TempDir dir;
  std::string from = dir.join("a.tmp"), to = dir.join("a.json");
  ASSERT_TRUE(writeFile(from, "new"));
  ASSERT_TRUE(writeFile(to, "old"));
  ASSERT_TRUE(renameReplace(from, to));
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(readFile(to).value(), "new");
}

TEST(RenameTest, MissingSourceIsNotFound) {
  TempDir dir;
  std::string from = dir.join("gone.inp"), to = dir.join("b.inp");
  // Both functions have the same signature, so one loop holds them to the same code and text when
  // the source is missing.
  for (auto rename : {renameNoReplace, renameReplace}) {
    auto r = rename(from, to);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isNotFound());
    EXPECT_EQ(r.error().message(), "rename " + from + " " + to + ": no such file or directory");
  }
  // A missing target folder reads the same way.
  ASSERT_TRUE(writeFile(from, "x"));
  // The source exists by now, so the not-found error can come only from the missing folder of the
  // target.
  auto r = renameReplace(from, dir.join("nofolder/b.inp"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotFound());
}

// An overwrite in place changes the first bytes only, flushed or not, and
// never makes a file that is not there.
TEST(OverwriteStartTest, ChangesTheFirstBytesAndNothingElse) {
  TempDir dir;
  const std::string path = dir.join("record.json");
  for (bool flushed : {true, false}) {
    // Written anew in each pass, so the second one does not start from the result of the first.
    ASSERT_TRUE(writeFile(path, "Sent at: not yet   \nthe rest\n"));
    ASSERT_TRUE(overwriteStart(path, "Sent at: 12:00:01", flushed));
    // The 17 new bytes cover "Sent at: not yet" (16 bytes) and one of the three spaces after it.
    // Two spaces, the line end and the second line stay, so the file keeps its length.
    EXPECT_EQ(readFile(path).value(), "Sent at: 12:00:01  \nthe rest\n");
  }
  const std::string missing = dir.join("missing.json");
  auto r = overwriteStart(missing, "x", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotFound());
  EXPECT_FALSE(exists(missing));
}

// A failure the double injects reads exactly as the one the system gives
// for the same call: the same text and the same code.
TEST(FsHookTest, InjectedFailuresReadAsTheRealOnes) {
  TempDir dir;
  const std::string there = dir.join("there.inp"), other = dir.join("other.inp");
  const std::string missing = dir.join("missing.inp");
  ASSERT_TRUE(writeFile(there, "x"));
  ASSERT_TRUE(writeFile(other, "y"));
  // Each case fails on the real disk by itself and changes nothing there, so the same call can be
  // run a second time with the failure injected.
  const struct {
    const char* what;
    FsCall call;
    std::errc failure;
  } cases[] = {
      {"rename of a missing file",
       {FsOp::Rename, missing, dir.join("to.inp")},
       std::errc::no_such_file_or_directory},
      {"rename onto a file", {FsOp::Rename, there, other}, std::errc::file_exists},
      {"remove of a missing file", {FsOp::Remove, missing}, std::errc::no_such_file_or_directory},
  };
  // Only Rename and Remove are told apart here: a case with another operation would run
  // removeFile.
  auto run = [](const FsCall& call) {
    return call.op == FsOp::Rename ? renameNoReplace(call.path, call.to) : removeFile(call.path);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The real failure has to be taken before the double exists. The double of one case ends with
    // its loop pass, so the next case meets the system again.
    auto real = run(c.call);
    ASSERT_FALSE(real);
    FaultyFs disk;
    disk.fail(c.call.op, c.failure);
    auto injected = run(c.call);
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message(), real.error().message());
    EXPECT_EQ(injected.error().code(), real.error().code());
  }
}

// The double fails only the chosen matching operations, records every one
// in order, and leaves the disk alone once it has gone.
TEST(FsHookTest, FaultyFsFailsTheNthMatchingCallRecordsAllAndUninstalls) {
  TempDir dir;
  for (const char* name : {"a1", "a2", "a3"}) ASSERT_TRUE(writeFile(dir.join(name), name));
  {
    // The inner block bounds the life of the double; the write after it shows that the disk works
    // normally again.
    FaultyFs disk;
    // Fail the second rename whose target matches "*.b", once. Of the four renames below, x.b is
    // the first match and passes, y.c does not count, z.b is the second and fails, and w.b is the
    // third and passes.
    disk.fail(FsOp::Rename, std::errc::no_space_on_device, FaultyFs::named("*.b"), 2, 1);
    EXPECT_TRUE(renameNoReplace(dir.join("a1"), dir.join("x.b")));
    EXPECT_TRUE(renameNoReplace(dir.join("a2"), dir.join("y.c")));  // not a match
    auto second = renameNoReplace(dir.join("a3"), dir.join("z.b"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), std::errc::no_space_on_device);
    EXPECT_TRUE(exists(dir.join("a3"))) << "a failed rename moves nothing";
    EXPECT_TRUE(renameNoReplace(dir.join("a3"), dir.join("w.b"))) << "only the second fails";
    EXPECT_TRUE(writeFileAtomic(dir.join("s.json"), "{}"));

    // Only renames that took place count as moves, so the refused one to z.b is absent although
    // calls() has it.
    EXPECT_EQ(disk.moves(), (std::vector<std::pair<std::string, std::string>>{
                                {dir.join("a1"), dir.join("x.b")},
                                {dir.join("a2"), dir.join("y.c")},
                                {dir.join("a3"), dir.join("w.b")},
                            }));
    EXPECT_EQ(disk.writes(), std::vector<std::string>{dir.join("s.json")})
        << "an atomic write is one write, not its temporary file and rename";
    const auto calls = disk.calls();
    // Four renames, the refused one included, and one atomic write. Index 2 is the rename to z.b,
    // as calls stand in the order they were made.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_FALSE(calls[2].ok);
    EXPECT_EQ(calls[2].error, second.error().message());
    EXPECT_EQ(disk.injected(), 1);
    // Armed but not met while the double lives, so the write after the block would fail if the
    // double or its plan outlived it.
    disk.fail(FsOp::Write, std::errc::permission_denied);
  }
  EXPECT_TRUE(writeFile(dir.join("after"), "x")) << "the double has gone";
}

// A flushed move has the file on the disk at its target before it leaves
// its source: the target's folder is flushed first, the source's (when
// asked) last. It never replaces, like renameNoReplace.
TEST(MoveFlushedTest, TargetIsOnTheDiskBeforeTheSourceGoes) {
  TempDir dir;
  ASSERT_TRUE(createDirectories(dir.join("in")));
  ASSERT_TRUE(createDirectories(dir.join("out")));
  const std::string from = dir.join("in/a.inp"), to = dir.join("out/a.inp");
  ASSERT_TRUE(writeFile(from, "sale"));
  // The order of the passes matters: the first moves the file from "in" to "out" without flushing
  // the source, the second moves it back with the flush. After both the file is at `from` again,
  // which the checks below the loop rely on.
  for (bool flushSource : {false, true}) {
    SCOPED_TRACE(flushSource ? "source flushed" : "target only");
    // A new double for each pass, so its record holds the calls of that pass only.
    FaultyFs disk;
    ASSERT_TRUE(moveFlushed(flushSource ? to : from, flushSource ? from : to, flushSource));
    const std::string back = flushSource ? "out/a.inp => in/a.inp" : "in/a.inp => out/a.inp";
    // The second entry is the folder the file arrives in: "out" on the first pass, "in" on the
    // second.
    std::vector<std::string> expected{back, flushSource ? "sync in" : "sync out"};
    // The folder the file left comes last, and only when its flush was asked for.
    if (flushSource) expected.push_back("sync out");
    EXPECT_EQ(disk.changes(dir.path()), expected);
    // Where the file was linked, its removal comes after the target's flush.
    const auto calls = disk.calls();
    // Guards the two indexes below. The count is a lower bound, because further calls follow when
    // the source is flushed.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_TRUE(calls[0].call.move);
    EXPECT_EQ(calls[1].call.op, FsOp::SyncFolder);
  }
  EXPECT_EQ(readFile(from).value(), "sale");
  EXPECT_FALSE(exists(to));

  ASSERT_TRUE(writeFile(to, "other"));
  // With the target taken, the move must fail before it touches either file, even when a source
  // flush is asked for.
  auto refused = moveFlushed(from, to, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), std::errc::file_exists);
  EXPECT_EQ(readFile(from).value(), "sale");
  EXPECT_EQ(readFile(to).value(), "other");

  auto missing = moveFlushed(dir.join("in/none.inp"), dir.join("out/none.inp"), false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

// Callers that flush one folder at once share flushes, and each returns
// only when a flush that began after it asked has ended.
TEST(SyncFolderTest, ConcurrentCallersAllReturnFlushed) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. The
    // rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        // A failed ASSERT leaves only this lambda, so the thread stops early and the total below
        // comes out short. The names hold both counters, so no two threads write the same file.
        ASSERT_TRUE(writeFile(dir.join("f" + std::to_string(i) + "-" + std::to_string(n)), "x"));
        if (syncFolder(dir.path())) ++ok;
      }
    });
  }
  // Would hang if a caller that shares another's flush were never released.
  for (auto& t : threads) t.join();
  // 16 threads with 20 flushes each make 320 successes; one failed flush is enough to miss it.
  EXPECT_EQ(ok.load(), 16 * 20);
  EXPECT_FALSE(syncFolder(dir.join("missing")));
}

TEST(WriteFileAtomicTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.join("status.json");
  ASSERT_TRUE(writeFileAtomic(path, "one"));
  ASSERT_TRUE(writeFileAtomic(path, "two, longer"));
  EXPECT_EQ(readFile(path).value(), "two, longer");
  // The whole folder is compared, so a temporary file left by either write would show.
  EXPECT_EQ(folderNames(dir), std::vector<std::string>{"status.json"});
}

TEST(WriteFileAtomicTest, ReaderNeverSeesAHalfFile) {
  TempDir dir;
  std::string path = dir.join("status.json");
  // Each content is one letter repeated, and the two differ in length. A cut-off file or a mixture
  // of both therefore equals neither.
  const std::string a(256 * 1024, 'a'), b(512 * 1024, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a));
  std::atomic<bool> done{false};
  std::atomic<int> replaced{0};
  // Declared after the data it uses, so it is destroyed first: if an ASSERT below returns early,
  // the jthread still joins before the strings and atomics go. The first replacement writes `b`
  // over the `a` already there, then the two alternate.
  std::jthread writer([&] {
    // On Windows a replacement can be refused while the reader holds the
    // file; that is reported, never half done.
    for (int i = 0; i < 40; ++i) replaced += writeFileAtomic(path, i % 2 ? a : b) ? 1 : 0;
    done = true;
  });
  int reads = 0;
  // The second condition keeps the loop going until one read has succeeded, even when the writer
  // finishes before the reader gets started.
  while (!done || reads == 0) {
    // On Windows a read can meet the instant of the replacement and be
    // refused; what it must never see is a mixture.
    auto content = readFile(path);
    if (!content) continue;
    ++reads;
    ASSERT_TRUE(*content == a || *content == b) << "size " << content->size();
  }
  writer.join();
  // Not 40, because single replacements may be refused; one success shows that the reader really
  // ran against a changing file.
  EXPECT_GT(replaced.load(), 0);
  EXPECT_EQ(folderNames(dir), std::vector<std::string>{"status.json"});
}

TEST(WriteFileAtomicTest, MissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  auto r = writeFileAtomic(dir.join("nofolder/status.json"), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotFound());
  // Neither the missing folder nor a temporary file may appear: an atomic write does not create
  // the path to its target.
  EXPECT_TRUE(folderNames(dir).empty());
}

TEST(FileTest, WriteReadStatRemove) {
  TempDir dir;
  std::string path = dir.join("K0042.INP");
  // Five seconds of slack, because a file system may keep times more coarsely than the clock and
  // would otherwise seem to have written before the test began.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  ASSERT_TRUE(writeFile(path, "long content"));
  ASSERT_TRUE(writeFileFlushed(path, "longer content"));
  EXPECT_EQ(readFile(path).value(), "longer content");
  // The length 5 is given because a plain literal would end at the NUL. The new content is shorter
  // than the 14 bytes before it, so old bytes left at the end would show.
  ASSERT_TRUE(writeFile(path, std::string("a\0b\r\n", 5)));  // truncates; bytes unchanged
  EXPECT_EQ(readFile(path).value(), std::string("a\0b\r\n", 5));
  auto info = statFile(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  EXPECT_GT(info->modified, before);
  EXPECT_TRUE(exists(path));
  // An error counts as not free here, so the check fails on it as well.
  EXPECT_TRUE(freeOfWriters(path).value_or(false));

  ASSERT_TRUE(removeFile(path));
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(freeOfWriters(path).error().isNotFound());
  for (auto err : {statFile(path).error(), readFile(path).error(), removeFile(path).error()}) {
    EXPECT_TRUE(err.isNotFound()) << err.message();
  }
  // A read of a missing file fails at the opening step, and the text names that step and not the
  // read.
  EXPECT_EQ(readFile(path).error().message(), "open " + path + ": no such file or directory");
}

TEST(FileTest, Utf8Names) {
  TempDir dir;
  std::string path = dir.join("račun-ž.inp");
  ASSERT_TRUE(writeFileAtomic(path, "x"));
  // The list holds bare names in UTF-8, without the folder, on each OS.
  EXPECT_EQ(listMatching(dir.path(), "*.inp"), std::vector<std::string>{"račun-ž.inp"});
  ASSERT_TRUE(renameNoReplace(path, dir.join("šđ.inp")));
  EXPECT_EQ(readFile(dir.join("šđ.inp")).value(), "x");
}

TEST(CreateDirectoriesTest, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  std::string deep = dir.join("Archive/2025-03-14/x");
  ASSERT_TRUE(createDirectories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(pathFromUtf8(deep)));
  EXPECT_TRUE(createDirectories(deep));
  // A trailing slash must not count as one more, empty folder to make.
  EXPECT_TRUE(createDirectories(deep + "/"));

  ASSERT_TRUE(writeFile(dir.join("file"), "x"));
  // A file in the way is an error both as the last element and as a parent, unlike a folder that
  // already exists.
  EXPECT_FALSE(createDirectories(dir.join("file")));
  EXPECT_FALSE(createDirectories(dir.join("file/sub")));
}

TEST(ListMatchingTest, CaseSensitivePatternsInByteOrder) {
  TempDir dir;
  // No two names differ in letter case alone: on Windows they would be one file.
  for (const char* name :
       {"b.inp", "a.inp", "Z.inp", "D.INP", "c.Inp", "FDIS.INP", "x.inp.tmp", "inp", ".inp"}) {
    ASSERT_TRUE(writeFile(dir.join(name), "x"));
  }
  // Its name matches "*.inp" but is in none of the lists expected below: only files are listed.
  ASSERT_TRUE(createDirectories(dir.join("folder.inp")));

  // Byte order puts '.' (0x2E) before 'Z' (0x5A) and 'Z' before 'a' (0x61), hence ".inp", "Z.inp",
  // "a.inp". The pattern "?.inp" leaves out ".inp", because '?' needs exactly one character.
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"*.inp", {".inp", "Z.inp", "a.inp", "b.inp"}},
      {"*.INP", {"D.INP", "FDIS.INP"}},
      {"*.Inp", {"c.Inp"}},
      {"?.inp", {"Z.inp", "a.inp", "b.inp"}},
      {"*.tmp", {"x.inp.tmp"}},
      {"none*", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listMatching(dir.path(), c.pattern), c.names) << c.pattern;
  }
  // A missing folder gives an empty list, so a caller cannot tell it from a folder without
  // matches.
  EXPECT_TRUE(listMatching(dir.join("missing"), "*.inp").empty());
}

TEST(MatchesPatternTest, ShellRules) {
  // Kept in a named string because the table stores only its c_str() pointer. The last case has no
  // 'b' to find, so a matcher that retries each placing of the four 'a's among 40 would do a great
  // deal of work before it says no.
  static const std::string manyA(40, 'a');
  // Some rules are easy to get wrong: '*' also matches a leading dot, unlike file name expansion
  // in a shell; a ']' right after '[' belongs to the set; a '[' without its end does not match
  // "a"; a backslash takes the next character literally.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.inp", "a.inp", true},
      {"*.inp", "a.INP", false},
      {"*.inp", "a.inp.tmp", false},
      {"*.inp", ".inp", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"?", "ab", false},
      {"K????.INP", "K0042.INP", true},
      {"[ab].x", "b.x", true},
      {"[!ab].x", "b.x", false},
      {"[!ab].x", "c.x", true},
      {"[a-c]1", "b1", true},
      {"[a-c]1", "d1", false},
      {"[]]", "]", true},
      {"[a", "a", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"**.inp", "x.inp", true},
      {"*a*a*a*a*b", manyA.c_str(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesPattern(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

// A name is judged as a path element, not by its characters: names a back
// office may write are plain; what would reach another folder, or that the
// system reads as more than a name, is not.
TEST(PlainNameTest, OneElementOfAFolderAndNothingMore) {
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  // The name is a std::string so that a case can hold a NUL inside: "K1\0.INP" is given with its 7
  // bytes.
  struct Case {
    std::string name;
    bool plain;
  };
  // Cases marked !kWindows are ordinary names on POSIX, while Windows reads a separator, drive,
  // stream or device in them, forbids the character, or drops the trailing dot or space. NUL.INP
  // is a device there despite its extension, while NULL.INP is not. A name may have up to 255
  // characters.
  const std::vector<Case> cases = {
      {"K0001.INP", true},
      {"K..7.INP", true},
      {"..K.INP", true},
      {"K.INP..", !kWindows},  // Windows drops the trailing dots
      {"Tom's & Jerry's.INP", true},
      {"<img src=x>.INP", !kWindows},
      {"say \"hi\".INP", !kWindows},
      {"a\\b.INP", !kWindows},
      {"C:x.INP", !kWindows},
      {"K1.INP:stream", !kWindows},
      {"NUL.INP", !kWindows},
      {"com3", !kWindows},
      {"K1.INP ", !kWindows},
      {"NULL.INP", true},
      {"Račun 7.INP", true},
      {std::string(255, 'k'), true},
      {std::string(256, 'k'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../K1.INP", false},
      {"a/b", false},
      {"/etc", false},
      {std::string("K1\0.INP", 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPlainName(c.name), c.plain);
  }
}

// What is at a path, links not followed, and a read that never goes
// through a link or into a folder.
TEST(EntryKindTest, LinksAreNotFollowedAndOnlyFilesAreRead) {
  TempDir dir;
  const std::string file = dir.join("K1.INP"), folder = dir.join("D.INP"), link = dir.join("L.INP");
  ASSERT_TRUE(writeFile(file, "sale"));
  ASSERT_TRUE(createDirectories(folder));
  EXPECT_EQ(entryKind(file), EntryKind::File);
  EXPECT_EQ(entryKind(folder), EntryKind::Folder);
  EXPECT_EQ(entryKind(dir.join("none.INP")), EntryKind::Missing);
  EXPECT_EQ(readRegularFile(file).value(), "sale");
  // The folder has the extension of a file, so the refusal must come from what is there and not
  // from the name.
  EXPECT_FALSE(readRegularFile(folder));
  EXPECT_TRUE(readRegularFile(dir.join("none.INP")).error().isNotFound());

  std::error_code ec;
  // The error_code form does not throw, so a system that refuses to make links ends in a skip; the
  // checks above have run by then.
  std::filesystem::create_symlink(pathFromUtf8(file), pathFromUtf8(link), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_EQ(entryKind(link), EntryKind::Link);
  EXPECT_TRUE(isRegularFile(link)) << "isRegularFile follows the link";
  // The link points at a regular file that was read a moment ago, so the link itself is the reason
  // for the refusal.
  auto read = readRegularFile(link);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + link + ": not a regular file");
}

}  // namespace
}  // namespace zrn::platform
