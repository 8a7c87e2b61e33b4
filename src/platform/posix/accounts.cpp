#include "platform/accounts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zrn::platform {
namespace {

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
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

}  // namespace zrn::platform
