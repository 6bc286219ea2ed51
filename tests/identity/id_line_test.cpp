// The one reader of the device ID: a single try at the ID file (never waiting on a FIFO),
// the backup standing in as at start, and the line parsed as the start-up parses it.
#include <sys/stat.h>

#include <filesystem>

#include "actuation/models.h"
#include "identity/id_line.h"
#include "identity_fixture.h"

namespace {

enum class At { Nothing, Line, Empty, Fifo, Directory, Device };

struct OnceCase {
    const char* name;
    At at;  // what stands at the ID file's name
    const char* line;  // its content with At::Line
    const char* backup;  // first line of a backup, or nullptr
    bool found;
    std::string id;  // with found
    std::string key;
    uint16_t code;  // 0: no model
    std::string topic_id;
    const char* why = "";  // part of the reason without found
    const char* whole = nullptr;  // the line as kept (shown in messages); nullptr: id
};
void PrintTo(const OnceCase& c, std::ostream* os) { *os << c.name; }

class ReadDeviceIdOnce : public IdentityTest, public ::testing::WithParamInterface<OnceCase> {};

TEST_P(ReadDeviceIdOnce, ReadsTheIdFileElseTheBackupWithoutWaiting)
{
    const OnceCase& c = GetParam();
    const std::string path = root.file("Deviceld.txt");
    switch (c.at) {
    case At::Nothing: break;
    case At::Line: root.write("Deviceld.txt", c.line); break;
    case At::Empty: root.write("Deviceld.txt", ""); break;
    case At::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case At::Directory: std::filesystem::create_directory(path); break;
    case At::Device: std::filesystem::create_symlink("/dev/zero", path); break;
    }
    if (c.backup)
        root.write("deviceback/Deviceld.txt.202612010800", c.backup);

    DeviceIdLine line;
    std::string why;
    ASSERT_EQ(read_device_id_once(line, why), c.found) << why;
    if (!c.found) {
        EXPECT_NE(why.find(path + " is " + c.why), std::string::npos) << why;
        return;
    }
    EXPECT_EQ(line.id, c.id);
    EXPECT_EQ(line.line, c.whole ? c.whole : c.id);
    EXPECT_EQ(line.key, c.key);
    EXPECT_EQ(line.model ? line.model->code : 0, c.code);
    EXPECT_EQ(line.topic_id, c.topic_id);
}

INSTANTIATE_TEST_SUITE_P(
    Identity, ReadDeviceIdOnce,
    ::testing::Values(
        OnceCase{"Car0101", At::Line, "RC010100000001\n", nullptr, true, "RC010100000001", "0101", 101,
                 "RC010100000001"},
        // Only a line feed right after the 14 bytes is cut; the rest of a longer line is not the ID.
        OnceCase{"LongLine", At::Line, "RC0301000000019999\n", nullptr, true, "RC030100000001", "0301", 301,
                 "RC030100000001", "", "RC0301000000019999\n"},
        OnceCase{"UnknownKey", At::Line, "RC999900000001\n", nullptr, true, "RC999900000001", "9999", 0,
                 "00000000000000"},
        OnceCase{"LineFeedInside", At::Line, "RC0101\n", nullptr, true, "RC0101\n", "0101", 0, "00000000000000"},
        OnceCase{"UnfitForATopic", At::Line, "RC0101+0000001", nullptr, true, "RC0101+0000001", "0101", 0,
                 "00000000000000"},
        OnceCase{"EmptyBesideABackup", At::Empty, nullptr, "RC020200000007\n", true, "RC020200000007", "0202", 202,
                 "RC020200000007"},
        OnceCase{"MissingBesideABackup", At::Nothing, nullptr, "RC040100000002\n", true, "RC040100000002", "0401",
                 401, "RC040100000002"},
        OnceCase{"FifoBesideABackup", At::Fifo, nullptr, "RC020100000003\n", true, "RC020100000003", "0201", 201,
                 "RC020100000003"},
        OnceCase{"Missing", At::Nothing, nullptr, nullptr, false, "", "", 0, "", "missing or empty"},
        OnceCase{"Empty", At::Empty, nullptr, nullptr, false, "", "", 0, "", "missing or empty"},
        OnceCase{"Fifo", At::Fifo, nullptr, nullptr, false, "", "", 0, "", "a FIFO, not a regular file"},
        OnceCase{"Directory", At::Directory, nullptr, nullptr, false, "", "", 0, "", "a directory, not a regular file"},
        OnceCase{"Device", At::Device, nullptr, nullptr, false, "", "", 0, "", "a device, not a regular file"}),
    [](const ::testing::TestParamInfo<OnceCase>& info) { return std::string(info.param.name); });

}  // namespace
