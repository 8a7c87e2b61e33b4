// Security descriptors for the Windows platform files (not for use outside
// src/platform/): SDDL in, DACLs applied to files and read back.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace zrn::platform::win {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// The security descriptor of an SDDL string ("D:P(A;;FA;;;SY)...").
[[nodiscard]] Result<SecurityDescriptor> securityFromSddl(const std::wstring& sddl);

// The SDDL form of the calling process's user ("S-1-5-18" for LocalSystem);
// empty when it cannot be read.
std::wstring processUserSid();

// The DACL of a file that only administrators, SYSTEM and the calling
// process's user may open (a service as LocalSystem: administrators and
// SYSTEM alone): protected, so nothing is inherited from its folder.
std::wstring ownerOnlySddl();

// Sets the DACL of `sddl` on the file or folder `path` (the DACL only: owner
// and audit entries stay), protected when the SDDL says "D:P".
[[nodiscard]] Result<void> setDacl(const std::wstring& path, const std::wstring& sddl);

// The same on an open handle (opened with WRITE_DAC).
[[nodiscard]] Result<void> setDacl(HANDLE handle, const std::wstring& sddl,
                                   const std::string& path);

// The DACL of `path` as SDDL ("D:P(A;;FA;;;SY)(A;;FA;;;BA)"), for checks and
// messages.
[[nodiscard]] Result<std::wstring> daclSddl(const std::wstring& path);

}  // namespace zrn::platform::win
