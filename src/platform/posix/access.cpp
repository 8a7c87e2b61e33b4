/*
 * Sets the modes of an installation and the group of its inbox, and separately reports who besides
 * root could change a folder. Protecting stops at the first failure and leaves the earlier steps
 * in place. The report reads only the folder's own mode and ownership.
 */
#include "platform/access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/oserror.h"

namespace zrn::platform {

Result<void> protectInstallation(const std::string& folder, const std::string& configFile,
                                 const std::string& inbox, const std::string& inboxGroup) {
  if (::chmod(folder.c_str(), 0755) != 0) return fail(posixError("chmod " + folder, errno));
  // A config file that does not exist yet is no error.
  if (::chmod(configFile.c_str(), 0600) != 0 && errno != ENOENT) {
    return fail(posixError("chmod " + configFile, errno));
  }
  if (inbox.empty() || inboxGroup.empty()) return {};
  if (::mkdir(inbox.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(posixError("create " + inbox, errno));
  }
  const struct group* group = ::getgrnam(inboxGroup.c_str());
  if (group == nullptr) return fail("find group " + inboxGroup + ": no such group");
  struct stat st{};
  // The uid of -1 keeps the owner. The mode is read after chown, which may clear set-id bits, and
  // only gains group access: 0755 becomes 0775.
  if (::chown(inbox.c_str(), static_cast<uid_t>(-1), group->gr_gid) != 0 ||
      ::stat(inbox.c_str(), &st) != 0 || ::chmod(inbox.c_str(), (st.st_mode & 07777) | 0070) != 0) {
    return fail(posixError("give " + inbox + " to group " + inboxGroup, errno));
  }
  return {};
}

Result<std::vector<std::string>> nonAdministratorWriters(const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    return fail(posixError("read permissions of " + folder, errno));
  }
  std::vector<std::string> writers;
  // An owner counts even without the write bit, since chmod lets it add that bit.
  if (st.st_uid != 0) writers.push_back("user " + std::to_string(st.st_uid));
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) {
    const struct group* group = ::getgrgid(st.st_gid);
    writers.push_back("group " + (group ? std::string(group->gr_name) : std::to_string(st.st_gid)));
  }
  if (st.st_mode & S_IWOTH) writers.push_back("all users");
  return writers;
}

}  // namespace zrn::platform
