/*
 * Turns file and process owners into readable names, and hands files made by root over to the
 * owner of their folder. Lookups fall back to a text instead of failing, and the handover reports
 * nothing, so callers cannot tell whether it took place.
 */
#include "platform/accounts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/paths.h"

namespace zrn::platform {
namespace {

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry returns 0 with a null result, so both are checked. The name points into
  // the buffer and is copied on return.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

}  // namespace

std::string fileOwnerName(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "unknown";
  return userName(st.st_uid);
}

std::string processUserName() { return userName(::geteuid()); }

void giveToFolderOwner(const std::string& path) {
  if (::geteuid() != 0 || path.empty()) return;
  // The checks and the chown use this descriptor, so a path swapped afterwards cannot redirect
  // them. O_NONBLOCK keeps a FIFO from holding up the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat file{};
  struct stat folder{};
  auto parent = pathFromUtf8(path).parent_path();
  if (parent.empty()) parent = ".";
  // Only a file this run made (root's, one link): a hard link planted in
  // the folder could name any file of the system.
  if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_nlink == 1 && file.st_uid == 0 &&
      ::stat(parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
      folder.st_uid != file.st_uid) {
    (void)::fchown(fd, folder.st_uid, folder.st_gid);
  }
  ::close(fd);
}

}  // namespace zrn::platform
