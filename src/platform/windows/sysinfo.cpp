#include "platform/sysinfo.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

// WMIC can hang on a broken WMI repository; a report must not wait forever.
constexpr std::chrono::seconds kWmicTimeLimit{60};

// The full path of WMIC in the system folder, never a bare name that the
// search path or the current folder could resolve to another program.
Result<std::string> wmicPath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(win::windowsError("GetSystemDirectory", GetLastError()));
  return win::utf8FromWide(std::wstring_view(dir, n)) + "\\wbem\\WMIC.exe";
}

Result<std::string> fromWmic(std::stop_token stop) {
  auto program = wmicPath();
  if (!program) return fail(program.error());
  auto run = runProcess(*program, {"csproduct", "get", "UUID"}, {}, kWmicTimeLimit, stop);
  if (!run) return fail(run.error());
  if (run->timedOut) return fail("wmic did not finish within 60s");
  if (run->exitCode != 0) return fail("exit status " + std::to_string(run->exitCode));
  return parseWmicUuidOutput(run->out);
}

// The raw SMBIOS data starts with an 8-byte header (calling method, version,
// table length) in front of the structures.
std::optional<std::string> fromFirmware() {
  constexpr DWORD kRsmb = 'R' << 24 | 'S' << 16 | 'M' << 8 | 'B';
  UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  if (size <= 8) return std::nullopt;
  std::vector<std::uint8_t> raw(size);
  if (GetSystemFirmwareTable(kRsmb, 0, raw.data(), size) != size) return std::nullopt;
  DWORD length = raw[4] | raw[5] << 8 | raw[6] << 16 | static_cast<DWORD>(raw[7]) << 24;
  if (length > size - 8) return std::nullopt;
  return smbiosSystemUuid(std::span(raw).subspan(8, length));
}

// A 32-bit process sees a redirected SOFTWARE key; the value lives in the
// 64-bit view.
std::optional<std::string> fromRegistry() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  wchar_t value[128] = {};
  DWORD bytes = sizeof value - sizeof(wchar_t);
  LSTATUS status =
      RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, value, &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  std::string id = win::utf8FromWide(std::wstring_view(value, wcsnlen(value, std::size(value))));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

Result<std::string> machineIdentifier(std::stop_token stop) {
  auto wmic = fromWmic(stop);
  if (wmic || wmic.error().kind() == ErrorKind::Cancelled) return wmic;
  if (auto id = fromFirmware()) return *id;
  if (auto id = fromRegistry()) return *id;
  return wmic;
}

Result<VolumeSpace> volumeSpace(const std::string& path) {
  ULARGE_INTEGER available{}, total{};
  if (!GetDiskFreeSpaceExW(win::wideFromUtf8(path).c_str(), &available, &total, nullptr)) {
    return fail(win::windowsError("GetDiskFreeSpaceEx " + path, GetLastError()));
  }
  return VolumeSpace{.available = available.QuadPart, .total = total.QuadPart};
}

}  // namespace zrn::platform
