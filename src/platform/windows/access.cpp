/*
 * Converts between SDDL text and the access lists of files and folders, and reports which accounts
 * other than administrators may change a folder. Both setDacl overloads parse their SDDL through
 * daclOf, which builds on securityFromSddl, and daclSddl reads a list back as text.
 * protectInstallation applies such strings to the folder, then the config file, then the inbox,
 * and returns at the first failure without undoing earlier steps. nonAdministratorWriters walks a
 * folder's list, filtering with isAdministrative and naming what is left with accountName.
 */
#include "platform/access.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>

#include "platform/windows/security.h"
#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace win {

// Windows allocates the descriptor during the conversion, and on success it is handed to the
// SecurityDescriptor that is returned.
Result<SecurityDescriptor> securityFromSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return fail(
        windowsError("ConvertStringSecurityDescriptorToSecurityDescriptor", GetLastError()));
  }
  return SecurityDescriptor(sd);
}

// The SDDL form of the calling process's user ("S-1-5-18" for LocalSystem);
// empty when it cannot be read.
std::wstring processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // The returned TOKEN_USER holds a pointer to a SID stored behind it in the same buffer. Room for
  // the struct plus the longest possible SID makes a first call to ask for the size unnecessary.
  std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
  DWORD needed = 0;
  std::wstring text;
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &needed)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

namespace {

// A parsed access list with the descriptor it lives in: acl points into the memory behind sd, so
// it is valid only as long as sd is kept.
struct Dacl {
  SecurityDescriptor sd;
  PACL acl = nullptr;
  BOOL isProtected = FALSE;
};

// The SDDL must have a "D:" part. Without one acl stays null, and applying a null DACL grants
// everyone full access.
Result<Dacl> daclOf(const std::wstring& sddl) {
  auto sd = securityFromSddl(sddl);
  if (!sd) return fail(sd.error());
  Dacl dacl{std::move(*sd)};
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(dacl.sd.get(), &present, &dacl.acl, &defaulted)) {
    return fail(windowsError("GetSecurityDescriptorDacl", GetLastError()));
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(dacl.sd.get(), &control, &revision)) {
    dacl.isProtected = (control & SE_DACL_PROTECTED) != 0;
  }
  return dacl;
}

// The "P" of "D:P(...)" is a flag of the descriptor, not part of the ACL, so it has to be passed
// on as a separate bit. With it the entries of the parent folder are kept out; without it, as in
// "D:(A;;FA;;;WD)", inheritance from the parent is switched on.
SECURITY_INFORMATION daclInformation(const Dacl& dacl) {
  return DACL_SECURITY_INFORMATION | (dacl.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
}

}  // namespace

// If the user's SID cannot be read, the list keeps just SYSTEM and Administrators. LocalSystem
// gets the same two entries, since adding S-1-5-18 would repeat SY.
std::wstring ownerOnlySddl() {
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  const std::wstring user = processUserSid();
  // S-1-5-18 is SYSTEM; an administrator's own account is listed besides
  // Administrators, as the owner of a 0600 file keeps its access.
  if (!user.empty() && user != L"S-1-5-18") sddl += L"(A;;FA;;;" + user + L")";
  return sddl;
}

Result<void> setDacl(const std::wstring& path, const std::wstring& sddl) {
  auto dacl = daclOf(sddl);
  if (!dacl) return fail(dacl.error());
  // Owner, group and audit list are passed as null and stay unchanged. The error code is the
  // return value, so GetLastError is not consulted here.
  DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                   daclInformation(*dacl), nullptr, nullptr, dacl->acl, nullptr);
  if (rc != ERROR_SUCCESS)
    return fail(windowsError("set permissions of " + utf8FromWide(path), rc));
  return {};
}

// The handle must have been opened with WRITE_DAC access; path serves only the error message.
Result<void> setDacl(HANDLE handle, const std::wstring& sddl, const std::string& path) {
  auto dacl = daclOf(sddl);
  if (!dacl) return fail(dacl.error());
  DWORD rc = SetSecurityInfo(handle, SE_FILE_OBJECT, daclInformation(*dacl), nullptr, nullptr,
                             dacl->acl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(windowsError("set permissions of " + path, rc));
  return {};
}

Result<std::wstring> daclSddl(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    return fail(windowsError("read permissions of " + utf8FromWide(path), rc));
  }
  // Takes charge of the descriptor before the conversion below, so the error return is covered
  // too. The raw sd stays usable while this object lives.
  SecurityDescriptor owned(sd);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return fail(
        windowsError("ConvertSecurityDescriptorToStringSecurityDescriptor", GetLastError()));
  }
  std::wstring result = text;
  LocalFree(text);
  return result;
}

}  // namespace win

namespace {

// The rights that let an account put another program in the folder's place
// or change who may.
constexpr ACCESS_MASK kChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// The account that runs install can register services: an administrator.
bool isAdministrative(PSID sid) {
  using win::processUserSid;
  // An unreadable own SID is no failure: the decision then rests on the fixed list below.
  if (const std::wstring self = processUserSid(); !self.empty()) {
    wchar_t* own = nullptr;
    if (ConvertSidToStringSidW(sid, &own)) {
      const bool same = self == own;
      LocalFree(own);
      if (same) return true;
    }
  }
  static const wchar_t* const kAdministrative[] = {
      L"S-1-5-32-544",  // Administrators
      L"S-1-5-18",      // SYSTEM
      L"S-1-3-0",       // CREATOR OWNER (stands for the creator of each new file)
      L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
  };
  wchar_t* text = nullptr;
  // A SID that cannot be put into text counts as not administrative, so its account is reported
  // rather than passed over.
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  bool found = std::any_of(std::begin(kAdministrative), std::end(kAdministrative),
                           [&](const wchar_t* s) { return wcscmp(s, text) == 0; });
  LocalFree(text);
  return found;
}

// Gives "DOMAIN\name", or the bare name when the domain is empty. If the lookup fails, for
// instance for a deleted account, the SID text stands in for the name.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    std::wstring full = domainSize > 0 && domain[0] ? std::wstring(domain) + L"\\" + name : name;
    return win::utf8FromWide(full);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string s = win::utf8FromWide(text);
  LocalFree(text);
  return s;
}

}  // namespace

Result<void> protectInstallation(const std::string& folder, const std::string& configFile,
                                 const std::string& inbox, const std::string& inboxGroup) {
  // As Program Files: full control for Administrators and SYSTEM, read and
  // execute for Users, each on the folder and all it holds (OICI).
  if (auto set = win::setDacl(win::wideFromUtf8(folder),
                              L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
      !set) {
    return set;
  }
  const std::wstring config = win::wideFromUtf8(configFile);
  if (GetFileAttributesW(config.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Protected and without a Users entry, because the folder's own list would otherwise let Users
    // read this file by inheritance.
    if (auto set = win::setDacl(config, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"); !set) return set;
  }
  // The inbox is optional: with either value empty the call succeeds with the folder and config
  // steps done.
  if (inbox.empty() || inboxGroup.empty()) return {};
  const std::wstring box = win::wideFromUtf8(inbox);
  // An existing inbox is accepted, so the call can be repeated. Only the last path component is
  // created; its parent must exist.
  if (!CreateDirectoryW(box.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(win::windowsError("create " + inbox, GetLastError()));
  }
  // The group by name: LookupAccountName resolves local and domain groups.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  wchar_t domain[256];
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, win::wideFromUtf8(inboxGroup).c_str(), sid, &sidSize, domain,
                          &domainSize, &use)) {
    return fail(win::windowsError("find group " + inboxGroup, GetLastError()));
  }
  // SDDL names an account by SID or by a two-letter alias, not by account name, hence the
  // conversion to text.
  wchar_t* sidText = nullptr;
  if (!ConvertSidToStringSidW(sid, &sidText)) {
    return fail(win::windowsError("find group " + inboxGroup, GetLastError()));
  }
  std::wstring group = sidText;
  LocalFree(sidText);
  // Modify (0x1301bf): create, write and delete files, not change who may.
  return win::setDacl(
      box, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1301bf;;;" + group +
               L")");
}

Result<std::vector<std::string>> nonAdministratorWriters(const std::string& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL acl = nullptr;
  DWORD rc = GetNamedSecurityInfoW(win::wideFromUtf8(folder).c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(win::windowsError("read permissions of " + folder, rc));
  // Must outlive the loop below, since acl points into this descriptor.
  win::SecurityDescriptor owned(sd);
  std::vector<std::string> writers;
  if (acl == nullptr) {
    // A null DACL grants everyone everything.
    writers.push_back("Everyone");
    return writers;
  }
  // A DACL with no entries, unlike a null one, grants nobody access and yields an empty result.
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Entries for what the folder holds only do not open the folder itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    // The cast relies on the type check above, as other entry types may be laid out differently.
    // The SID starts at SidStart and runs on past the end of the struct.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    // Users' 0x1200a9 shares no bit with kChangeRights and is skipped. Modify, 0x1301bf, leaves
    // 0x10006 (DELETE, add file, add subdirectory), so its account is listed unless
    // administrative.
    if ((allowed->Mask & kChangeRights) == 0 || isAdministrative(sid)) continue;
    std::string name = accountName(sid);
    // An account may have several entries; it is named once, at the place of its first match.
    if (std::find(writers.begin(), writers.end(), name) == writers.end()) writers.push_back(name);
  }
  return writers;
}

}  // namespace zrn::platform
