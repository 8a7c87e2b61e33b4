/*
 * Turns the SID of a file's owner or of the current process's user into a UTF-8 account name, both
 * through the same lookup. A failed system call yields "unknown" rather than an error.
 */
#include "platform/accounts.h"

#include <windows.h>

#include <aclapi.h>

#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

std::string accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return "unknown";
  }
  // A SID without a domain, such as Everyone, gives the bare name with no leading backslash.
  std::wstring full = domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return win::utf8FromWide(full);
}

}  // namespace

std::string fileOwnerName(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = win::wideFromUtf8(path);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "unknown";
  }
  // owner points into descriptor, so the lookup must come before LocalFree.
  std::string name = owner ? accountName(owner) : "unknown";
  LocalFree(descriptor);
  return name;
}

std::string processUserName() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "unknown";
  // Holds the TOKEN_USER and, behind it, the SID that its pointer refers to.
  alignas(TOKEN_USER) unsigned char buffer[512];
  DWORD size = 0;
  std::string name = "unknown";
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    name = accountName(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  }
  CloseHandle(token);
  return name;
}

// Has no effect on Windows: ownership stays as it is.
void giveToFolderOwner(const std::string&) {}

}  // namespace zrn::platform
