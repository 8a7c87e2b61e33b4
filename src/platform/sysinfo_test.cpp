#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace zrn::platform {
namespace {

TEST(WmicUuidOutput, SecondLineTrimmed) {
  struct Case {
    const char* output;
    const char* id;  // nullptr: no identifier
  } cases[] = {
      // What WMIC writes through a pipe: CR CR LF line ends, padded columns.
      {"UUID                                  \r\r\n"
       "4C4C4544-0042-3510-8052-B4C04F4E4D31  \r\r\n\r\r\n",
       "4C4C4544-0042-3510-8052-B4C04F4E4D31"},
      {"UUID\n  \tABC \n", "ABC"},
      {"UUID\nABC", "ABC"},
      {"UUID\n\nABC\n", nullptr},  // the second piece is empty
      {"UUID\r\n   \r\n", nullptr},
      {"UUID", nullptr},  // fewer than two pieces
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto id = parseWmicUuidOutput(c.output);
    if (c.id) {
      ASSERT_TRUE(id) << c.output << ": " << id.error().message();
      EXPECT_EQ(*id, c.id);
    } else {
      EXPECT_FALSE(id) << c.output;
    }
  }
}

// A BIOS structure with strings, a System Information structure, the end.
std::vector<std::uint8_t> smbiosTable(std::vector<std::uint8_t> uuid) {
  std::vector<std::uint8_t> t = {0, 0x12, 0x00, 0x00};  // type 0, length 18
  t.resize(0x12, 0x01);
  for (char c : std::string("Vendor")) t.push_back(static_cast<std::uint8_t>(c));
  t.insert(t.end(), {0, 0});
  std::vector<std::uint8_t> sys = {1, 0x1B, 0x01, 0x00, 1, 2, 3, 4};
  sys.insert(sys.end(), uuid.begin(), uuid.end());
  sys.resize(0x1B, 0x06);
  t.insert(t.end(), sys.begin(), sys.end());
  t.insert(t.end(), {0, 0});                // no strings
  t.insert(t.end(), {127, 4, 0, 0, 0, 0});  // end of table
  return t;
}

TEST(SmbiosSystemUuid, FirstThreeFieldsLittleEndianLikeWmic) {
  auto t = smbiosTable({0x44, 0x45, 0x4C, 0x4C, 0x42, 0x00, 0x10, 0x35, 0x80, 0x52, 0xB4, 0xC0,
                        0x4F, 0x4E, 0x4D, 0x31});
  EXPECT_EQ(smbiosSystemUuid(t), "4C4C4544-0042-3510-8052-B4C04F4E4D31");
}

TEST(SmbiosSystemUuid, UnsetMissingOrBrokenTablesGiveNone) {
  EXPECT_EQ(smbiosSystemUuid(smbiosTable(std::vector<std::uint8_t>(16, 0x00))), std::nullopt);
  EXPECT_EQ(smbiosSystemUuid(smbiosTable(std::vector<std::uint8_t>(16, 0xFF))), std::nullopt);
  auto t = smbiosTable(std::vector<std::uint8_t>(16, 0x11));
  EXPECT_EQ(smbiosSystemUuid(std::span(t).first(20)), std::nullopt);  // cut inside the strings
  t[0x12 + 8] = 2;  // the system structure is no longer type 1
  EXPECT_EQ(smbiosSystemUuid(t), std::nullopt);
  EXPECT_EQ(smbiosSystemUuid({}), std::nullopt);
}

// The room on the volume of a folder that exists; a missing one fails with
// the OS's not-found error, not with a volume of no room (which would raise
// the low-space alert).
TEST(VolumeSpace, OfAFolderAndOfAMissingOne) {
  testing::TempDir dir;
  auto space = volumeSpace(dir.path());
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);
  auto missing = volumeSpace(dir.join("no-such-folder"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message();
}

}  // namespace
}  // namespace zrn::platform
