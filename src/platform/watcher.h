// Directory change watcher: inotify on Linux, ReadDirectoryChangesW on Windows.
//
// Watches one folder (not recursive). Creation, a write, and a rename or move
// into the folder are reported (a rename into the folder counts as creation);
// removal and moves out are reported as Remove/Rename. When the OS reports
// lost events (queue overflow), an event with `overflow` set is delivered so
// that the caller can rescan the folder at once. When the watched folder
// itself goes (removed, moved away, or its handle failed), an event with
// `folderGone` set names it; nothing more comes from that folder, even when
// a folder of its name is made again: the caller watches that one anew
// (with a new watcher; see below for what each OS reports).
//
// next() may be called from one thread at a time; close() from any thread
// and makes next() return std::nullopt (at once, also for a next() that is
// waiting). Resources are released by the destructor, which must not run
// while next() is still waiting.
//
// Operations as reported on each OS:
//   Create  a file created in the folder, or renamed/moved into it
//   MovedIn with Create: the file was renamed or moved into the folder (a
//           whole file arrived under the name; none is being written)
//   Write   the file's content written (Linux: modify and close-after-write;
//           Windows: modified, which includes size and time changes)
//   Closed  with Write (Linux only): a handle open for writing was closed,
//           whether or not anything was written through it (`touch` does
//           that); see reportsCloses()
//   Remove  deleted
//   Rename  renamed or moved out of the folder (the old name)
//   Chmod   attributes changed (Linux only; Windows reports such changes as
//           nothing, since they are not watched)
// One change often yields several events (a file written in place: Create,
// then one or more Write).
//
// The watched folder itself going, as reported (`folderGone`):
//   Linux    removed (IN_DELETE_SELF, ops Remove), renamed or moved
//            (IN_MOVE_SELF, ops Rename), or its watch ended otherwise
//            (IN_IGNORED: the file system was unmounted)
//   Windows  a read of its changes failed (the folder was removed: its
//            handle then only keeps it delete-pending until closed). A
//            rename of the folder is not reported at all: the handle
//            follows the folder to its new name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace zrn::platform {

struct WatchEvent {
  enum Op : unsigned {
    Create = 1,
    Write = 2,
    Remove = 4,
    Rename = 8,
    Chmod = 16,
    Closed = 32,
    MovedIn = 64,
  };
  // The watched folder as given to add() (trailing separators removed)
  // joined with the file's name by the OS's separator, UTF-8; the folder
  // itself for events about the folder (it was removed or moved).
  std::string path;
  unsigned ops = 0;            // a set of Op
  bool overflow = false;       // events were lost: rescan the folder
  bool folderGone = false;     // the watched folder at `path` went (see above)
  std::optional<Error> error;  // a watcher error (ops then empty; path empty unless folderGone)

  bool has(Op op) const { return (ops & op) != 0; }
};

class DirectoryWatcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DirectoryWatcher>> create();
  virtual ~DirectoryWatcher() = default;
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Starts watching `dir` (an existing folder). Several folders may be added.
  [[nodiscard]] virtual Result<void> add(const std::string& dir) = 0;

  // Waits for the next event or error. Returns std::nullopt when the watcher
  // was closed or `stop` was requested. After an error event that ends the
  // watcher (the OS handle failed), later calls return std::nullopt.
  virtual std::optional<WatchEvent> next(std::stop_token stop) = 0;

  virtual void close() = 0;

  // True where the OS reports the close of a written file (Closed), so that
  // the end of a write can be told from its progress.
  virtual bool reportsCloses() const { return false; }

 protected:
  DirectoryWatcher() = default;
};

// Watches single files by watching their folders, so that a file replaced
// by an editor (new file written, then renamed over the old name) keeps
// being watched. Events are those of the folder that concern a watched
// file's name, and Write means "the file has new content", once per save:
//   - a rename onto the name is a Write (ops Create|MovedIn|Write);
//   - where the OS reports closes (Linux), a file written in place, or
//     created and written, is one Write when the writer closes it; the
//     writes before the close, the creation, and a close with nothing
//     written (`touch`) carry no Write;
//   - elsewhere (Windows) a creation and every modification is a Write.
// Removal and renames away keep their own ops and carry no Write. A
// lost-events overflow in the folder is reported as an event for each
// watched file with ops Write and `overflow` set, since any of them may
// have changed. Errors of the folder watcher are passed on.
//
// A file that is a symbolic link is followed: its target (resolved when
// add() is called) is watched too, and its events are reported under the
// path given to add(). A link pointed elsewhere later is not followed anew.
//
// Same threading rules as DirectoryWatcher. File names are compared exactly
// (ignoring ASCII letter case on Windows, where names are case-insensitive).
class FileWatcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FileWatcher>> create();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching `file`. Its folder must exist; the file need not.
  // Call before next(), not beside it.
  [[nodiscard]] Result<void> add(const std::string& file);

  // As DirectoryWatcher::next; events carry the path given to add().
  std::optional<WatchEvent> next(std::stop_token stop);

  void close();

 private:
  explicit FileWatcher(std::unique_ptr<DirectoryWatcher> dirs);
  struct Watched {
    std::string path;       // as given to add()
    std::string dir;        // its folder, as given to the folder watcher
    std::string eventPath;  // the path of the folder watcher's events for it
    bool written = false;   // written since the last close (where closes are reported)
  };
  [[nodiscard]] Result<void> watchName(const std::string& reported, const std::string& file);
  unsigned contentOps(Watched& w, const WatchEvent& e) const;
  std::unique_ptr<DirectoryWatcher> dirs_;
  std::vector<Watched> files_;       // set by add(), read by next()
  std::vector<WatchEvent> pending_;  // overflow events not yet returned
};

}  // namespace zrn::platform
