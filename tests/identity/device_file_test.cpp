// Reading the device ID at start: the model it names and the topics built from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/protocol.h"
#include "identity_fixture.h"
#include "support/control_api.h"
#include "support/poll.h"

using namespace std::chrono_literals;

namespace {

// Checks what a start makes of the ID file and the backups: the ID it settles on, the model code
// taken from that ID and the topics built from it. A table of file contents runs through
// Device_File_Init, which falls back on a neutral ID when no model fits. The remaining tests
// mostly run device_inspect, the blocking read, on a second thread and put a proper file in place
// to let it finish. That read returns the line with its line feed; trimming and checking belong to
// Device_File_Init.
struct IdCase {
    const char* name;
    std::optional<std::string> id_file;  // nullopt: no ID file
    std::vector<std::pair<std::string, std::string>> backups;  // name under deviceback/, content
    std::vector<std::string> subdirectories;  // under deviceback/
    std::string topic_id;
    // 0 means that no model was found.
    uint16_t code;
    std::vector<std::string> logged;
    int backup_reads = -1;  // times the backup line is logged as read; -1: not checked
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

// Fourteen zeros, the ID used in the topics when the one read is unknown or unusable.
const char* kFallback = "00000000000000";

class DeviceFileInit : public IdentityTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(DeviceFileInit, SetsUpTheModelAndBuildsTheTopics)
{
    const IdCase& c = GetParam();
    if (c.id_file)
        root.write("Deviceld.txt", *c.id_file);
    for (const auto& [name, content] : c.backups)
        root.write("deviceback/" + name, content);
    for (const std::string& dir : c.subdirectories)
        std::filesystem::create_directories(root.file("deviceback/" + dir));

    ASSERT_EQ(Device_File_Init(), 0);

    EXPECT_STREQ(TOPIC, protocol::command_topic(c.topic_id).c_str());
    EXPECT_STREQ(TOPIC2, protocol::report_topic(c.topic_id).c_str());
    EXPECT_STREQ(TOPIC3, c.topic_id.c_str());
    EXPECT_EQ(control_api::model_code(), c.code);
    EXPECT_EQ(device_name_exists, c.code == 0);
    const std::string text = log();
    EXPECT_NE(text.find("[INFO] 开始初始化了"), std::string::npos);
    EXPECT_NE(text.find("[INFO] 判断成功了"), std::string::npos);
    EXPECT_NE(text.find("[INFO] 1:app2dev/" + c.topic_id + ",2:dev2app/" + c.topic_id + ",3:" + c.topic_id),
              std::string::npos)
        << text;
    if (c.code == 0) {
        EXPECT_NE(text.find("[ERROR] 没有找到设备号,尝试启用备用mqtt,topic进行改名"), std::string::npos);
        EXPECT_TRUE(trace_ops(read_trace(root.file("trace.jsonl")), "pinMode").empty()) << "no pin set up";
    }
    for (const std::string& t : c.logged)
        EXPECT_NE(text.find(t), std::string::npos) << t << " in\n" << text;
    if (c.backup_reads >= 0) {
        int reads = 0;
        for (size_t at = text.find("[DEBUG] 读取到备份文件内容: "); at != std::string::npos;
             at = text.find("[DEBUG] 读取到备份文件内容: ", at + 1))
            ++reads;
        EXPECT_EQ(reads, c.backup_reads) << text;
    }
}

// Shared by several cases. Its model, 301, differs from the 101 in the competing ID file, so the
// code shows which source was used.
const std::pair<std::string, std::string> kBackup301{"Deviceld.txt.202401010800", "RC030100000009\n"};

// The four digits after RC choose the model: RC0101 gives 101, RC0401 gives 401, and 9999 is
// unknown. Only the first 14 characters count, so a carriage return in place 15 falls away. A plus
// or hash is an MQTT wildcard and a slash would add a topic level, so such IDs get the fallback.
// The backup is read once even when the ID file wins, and twice when that file is empty. The NUL
// case is 6 + 1 + 7 + 1 = 15 bytes, so its length is given explicitly.
INSTANTIATE_TEST_SUITE_P(
    Identity, DeviceFileInit,
    ::testing::Values(
        IdCase{"LineFeedRemoved",
               "RC010100000001\n",
               {},
               {},
               "RC010100000001",
               101,
               {"[DEBUG] 读取到文件内容: RC010100000001", "[INFO] 使用型号0101"}},
        IdCase{"NoLineFeed", "RC010100000001", {}, {}, "RC010100000001", 101, {}},
        IdCase{"OnlyTheFirstLine", "RC010200000002\nRC030100000009\n", {}, {}, "RC010200000002", 102, {}},
        IdCase{"Tank0202", "RC020200000001\n", {}, {}, "RC020200000001", 202, {"[INFO] 使用型号0202"}},
        IdCase{"UnknownKey", "RC999900000001\n", {}, {}, kFallback, 0, {}},
        IdCase{"ShortId", "RC01\n", {}, {}, kFallback, 0, {}},
        IdCase{"CarriageReturnCutTo14", "RC010100000001\r\n", {}, {}, "RC010100000001", 101, {}},
        IdCase{"LongLineCutTo14", "RC0401000000012345678901234567890\n", {}, {}, "RC040100000001", 401, {}},
        IdCase{"PlusInId", "RC0101+0000001\n", {}, {}, kFallback, 0, {"[ERROR] 设备号不能用于topic"}},
        IdCase{"HashInId", "RC0101#0000001\n", {}, {}, kFallback, 0, {}},
        IdCase{"SlashInId", "RC0101/0000001\n", {}, {}, kFallback, 0, {}},
        IdCase{"TabInId", "RC0101\t0000001\n", {}, {}, kFallback, 0, {}},
        IdCase{"NulInId",
               std::string("RC0101\0"
                           "0000001\n",
                           15),
               {},
               {},
               kFallback,
               0,
               {}},
        IdCase{"LineFeedNotAfter14", "RC0101\n", {}, {}, kFallback, 0, {}},
        IdCase{"MissingFileUsesBackup",
               std::nullopt,
               {kBackup301},
               {},
               "RC030100000009",
               301,
               {"[DEBUG] 读取到备份文件内容: RC030100000009"},
               1},
        IdCase{"EmptyFileUsesBackup", "", {kBackup301}, {}, "RC030100000009", 301, {}, 2},
        IdCase{"FileWinsOverBackup",
               "RC010100000001\n",
               {kBackup301},
               {},
               "RC010100000001",
               101,
               {"[DEBUG] 读取到备份文件内容: RC030100000009"},
               1},
        IdCase{
            "NewestBackupWins",
            std::nullopt,
            {{"Deviceld.txt.202312312359", "RC010200000002\n"}, kBackup301, {"Deviceld.txt.old", "RC020100000003\n"}},
            {"Deviceld.txt.209912312359"},
            "RC030100000009",
            301,
            {}},
        IdCase{"LongBackupLine",
               std::nullopt,
               {{"Deviceld.txt.202401010800", "RC0401000000012345678901234567890123456789XYZ\n"}},
               {},
               "RC040100000001",
               401,
               {}}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

using DeviceInspect = IdentityTest;

TEST_F(DeviceInspect, WaitsForTheIdFileWithoutABackup)
{
    // device_inspect blocks until it has an ID, so it needs a thread of its own while the test
    // supplies the file.
    auto id = std::async(std::launch::async, device_inspect);
    ASSERT_TRUE(
        poll_until([&] { return logged("[DEBUG] 文件 " + root.file("Deviceld.txt") + " 打开失败，等待中..."); }, 5s))
        << log();
    // A wait of 0 ms only asks for the state: timeout means that the reader is still waiting.
    EXPECT_EQ(id.wait_for(0ms), std::future_status::timeout);
    root.write("Deviceld.txt", "RC010100000001\n");
    ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
    EXPECT_STREQ(id.get(), "RC010100000001\n");
}

// An empty file is no answer when there is no backup either; the reader keeps looking until a line
// appears.
TEST_F(DeviceInspect, WaitsWhileTheFileIsEmpty)
{
    root.write("Deviceld.txt", "");
    auto id = std::async(std::launch::async, device_inspect);
    ASSERT_TRUE(poll_until([&] { return logged("[DEBUG] 文件为空，等待中..."); }, 5s)) << log();
    root.write("Deviceld.txt", "RC020100000003\n");
    ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
    EXPECT_STREQ(id.get(), "RC020100000003\n");
}

// What stands at the ID file's name instead of a file: said, then waited out.
struct OddCase {
    const char* name;
    // Returns void, as ASSERT_EQ inside it requires.
    void (*make)(const std::string& path);
    // The wording expected in brackets on standard error.
    const char* what;
};
void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

class DeviceInspectOdd : public IdentityTest, public ::testing::WithParamInterface<OddCase> {};

TEST_P(DeviceInspectOdd, SaysWhatIsThereAndWaits)
{
    const OddCase& c = GetParam();
    const std::string path = root.file("Deviceld.txt");
    c.make(path);
    // Capture starts before the reader thread, or its message could be missed.
    testing::internal::CaptureStderr();
    auto id = std::async(std::launch::async, device_inspect);
    // Only noted here and checked at the end. Leaving the test now would block in the future's
    // destructor, which waits for device_inspect, and that waits for a regular file.
    const bool said = poll_until([&] { return logged("[ERROR] 设备文件不是普通文件,等待中: " + path); }, 5s);
    // A reader stuck in open() on a FIFO is let go by a writer.
    int unblock = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    // For the device case this removes the link, not /dev/zero.
    std::filesystem::remove(path);
    root.write("Deviceld.txt", "RC010100000001\n");
    // The open fails for a directory, and for a FIFO that nobody is reading, so there may be
    // nothing to close.
    if (unblock >= 0)
        ::close(unblock);
    ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
    // Fetched after the reader has finished, so its output is complete.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said) << log();
    EXPECT_NE(err.find("rcnode: waiting for the device ID file " + path + " (" + c.what + ")"), std::string::npos)
        << err;
    EXPECT_STREQ(id.get(), "RC010100000001\n");
}

// The device is reached through a link, so the type reported is that of the target. /dev/zero
// never reports an end of file, so reading it for a line would not finish.
INSTANTIATE_TEST_SUITE_P(
    Identity, DeviceInspectOdd,
    ::testing::Values(OddCase{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                              "a FIFO, not a regular file"},
                      OddCase{"Directory", [](const std::string& p) { std::filesystem::create_directory(p); },
                              "a directory, not a regular file"},
                      OddCase{"Device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
                              "a device, not a regular file"}),
    [](const ::testing::TestParamInfo<OddCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceInspect, PausesAsLongAsTheSettingSays)
{
    Settings s = settings();
    s.startup_pause_s = 1;
    config_set(s);
    // No model matches 9999, so this takes the fallback path, which must pause as well.
    root.write("Deviceld.txt", "RC999900000001\n");
    const auto start = std::chrono::steady_clock::now();
    Device_File_Init();
    // 10 ms below the set second, as slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms) << "also without a model";
}

}  // namespace
