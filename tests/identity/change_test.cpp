// Changing the device ID: backup, new ID file, reboot; refusals; failures; crashes.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "actuation/control.h"
#include "actuation/models.h"
#include "identity_fixture.h"
#include "support/control_api.h"

namespace fs = std::filesystem;

namespace {

// Runs device_changename_back and the file helpers around it against the fixture's root folder,
// then judges each call by what it leaves behind: the ID file, the dated backup, the log and the
// number of reboots. A test first writes an ID file, may put an obstacle in the way, makes the
// change and compares. Where a private mount or a sudden death is needed, a forked child makes the
// change and the parent reads the files afterwards. The old ID ends in a line feed and a new one
// does not, so comparing whole contents tells a moved file from a rewritten one.
const char* kOld = "RC010100000001\n";

// One call and what it must lead to. The flag changed picks the branch the test checks; refusal is
// read only when it is false. Date and ID are std::string, not char pointers, so that a value can
// carry a NUL byte in its middle.
struct ChangeCase {
    const char* name;
    std::string date;
    std::string id;
    int result;
    bool changed;
    std::string refusal;  // unchanged: the error message that refuses the change
};

// The refusals, naming what was refused with control characters escaped.
std::string bad_id(const std::string& shown)
{
    // The caller passes the ID already in its escaped form: for an ID ending in a real line feed
    // the case passes a backslash followed by the letter n.
    return "新设备ID不可用(1到14个字符,不含+#/和控制字符),拒绝改名: " + shown;
}
std::string bad_date(const std::string& shown)
{
    return "改名日期不可用(须为12位数字的真实时刻YYYYMMDDhhmm),拒绝改名: " + shown;
}
// The key is the four characters after the two-letter prefix: RC010200000002 gives 0102, while the
// ID "A" is too short and gives an empty key.
std::string other_model(const std::string& new_key, const std::string& running_key, const std::string& id)
{
    return "新设备ID的型号\"" + new_key + "\"与运行中的型号\"" + running_key +
           "\"不同,拒绝改名(换型号须在本机编辑设备文件): " + id;
}

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// The machine runs as car 0101, the model of kOld, when a change arrives.
class ChangeTest : public IdentityTest {
protected:
    void SetUp() override
    {
        IdentityTest::SetUp();
        // The running model comes from this call and not from an ID file, which the tests write
        // later. New IDs are compared with its key, 0101.
        model_by_key("0101")->setup();
    }
};

class Change : public ChangeTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Change, BacksUpWritesAndRebootsOrChangesNothing)
{
    const ChangeCase& c = GetParam();
    root.write("Deviceld.txt", kOld);
    // The views carry the full length, so a NUL inside a value reaches the check. Passed as a
    // plain char pointer, the seven-byte ID of NulInId would end after RC01.
    EXPECT_EQ(device_changename_back(std::string_view(c.date), std::string_view(c.id)), c.result);
    if (c.changed) {
        // The backup must be the old file byte for byte, line feed included.
        EXPECT_EQ(root.read("deviceback/Deviceld.txt." + c.date), kOld);
        EXPECT_EQ(root.read("Deviceld.txt"), c.id) << "exactly the new ID, no line feed";
        EXPECT_EQ(reboots(), 1);
        EXPECT_FALSE(root.exists("Deviceld.txt.new"));
        EXPECT_TRUE(logged("[DEBUG] 成功写入设备ID到 " + root.file("Deviceld.txt")));
    } else {
        // A refusal has to come before the first file operation: even the backup folder must not
        // have been made.
        EXPECT_EQ(root.read("Deviceld.txt"), kOld);
        EXPECT_FALSE(root.exists("deviceback"));
        EXPECT_EQ(reboots(), 0);
        // The line feed closes the match, so the log line must end right after the refused value.
        EXPECT_TRUE(logged("[ERROR] " + c.refusal + "\n")) << log();
    }
}

// ShellCharactersKept is exactly 14 characters, the longest ID accepted; IdOf15 is one more. The
// leap years follow the Gregorian rule: 2024 has a 29 February, 2000 too as it divides by 400, but
// 2100 and 2023 do not. The literals holding a NUL are split in two because "\002" in one piece
// would be read as a single octal escape, and they give their length, 4 + 1 + 2 = 7, because the
// constructor would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Identity, Change,
    ::testing::Values(
        ChangeCase{"NewId", "202412251430", "RC010100000002", 0, true, ""},
        ChangeCase{"ShortId", "202412251430", "RC0101", 0, true, ""},
        ChangeCase{"ShellCharactersKept", "202412251430", "RC0101$(id);`'", 0, true, ""},
        ChangeCase{"LeapDay", "202402291200", "RC010100000002", 0, true, ""},
        ChangeCase{"LeapDayOf2000", "200002291200", "RC010100000002", 0, true, ""},
        // The wiring does not change with a name: another model's ID is refused.
        ChangeCase{"OtherCar", "202412251430", "RC010200000002", -1, false,
                   other_model("0102", "0101", "RC010200000002")},
        ChangeCase{"PanTilt", "202412251430", "RC040100000002", -1, false,
                   other_model("0401", "0101", "RC040100000002")},
        ChangeCase{"UnknownKey", "202412251430", "RC999900000002", -1, false,
                   other_model("9999", "0101", "RC999900000002")},
        ChangeCase{"NoKey", "202412251430", "A", -1, false, other_model("", "0101", "A")},
        ChangeCase{"EmptyId", "202412251430", "", -1, false, bad_id("")},
        ChangeCase{"IdOf15", "202412251430", "RC0101000000021", -1, false, bad_id("RC0101000000021")},
        ChangeCase{"PlusInId", "202412251430", "app2dev/+", -1, false, bad_id("app2dev/+")},
        ChangeCase{"HashInId", "202412251430", "RC0102#", -1, false, bad_id("RC0102#")},
        ChangeCase{"SlashInId", "202412251430", "RC01/2", -1, false, bad_id("RC01/2")},
        ChangeCase{"LineFeedInId", "202412251430", "RC0102\n", -1, false, bad_id("RC0102\\n")},
        ChangeCase{"NulInId", "202412251430",
                   std::string("RC01\0"
                               "02",
                               7),
                   -1, false, bad_id("RC01\\x0002")},
        ChangeCase{"EmptyDate", "", "RC010100000002", -1, false, bad_date("")},
        ChangeCase{"SlashInDate", "../202412251430", "RC010100000002", -1, false, bad_date("../202412251430")},
        ChangeCase{"NulInDate",
                   std::string("2024\0"
                               "12",
                               7),
                   "RC010100000002", -1, false, bad_date("2024\\x0012")},
        // A backup the rollback lookup cannot date would be lost.
        ChangeCase{"UndatedName", "old", "RC010100000002", -1, false, bad_date("old")},
        ChangeCase{"OneLetter", "x", "RC010100000002", -1, false, bad_date("x")},
        ChangeCase{"DashedDay", "2024-12-25", "RC010100000002", -1, false, bad_date("2024-12-25")},
        ChangeCase{"Month13", "202413011200", "RC010100000002", -1, false, bad_date("202413011200")},
        ChangeCase{"February30", "202402301200", "RC010100000002", -1, false, bad_date("202402301200")},
        ChangeCase{"NoLeapDay", "202302291200", "RC010100000002", -1, false, bad_date("202302291200")},
        ChangeCase{"NoLeapDayOf2100", "210002291200", "RC010100000002", -1, false, bad_date("210002291200")},
        ChangeCase{"Hour24", "202412252400", "RC010100000002", -1, false, bad_date("202412252400")},
        ChangeCase{"Minute60", "202412251460", "RC010100000002", -1, false, bad_date("202412251460")},
        ChangeCase{"ThirteenDigits", "2024122514301", "RC010100000002", -1, false, bad_date("2024122514301")},
        ChangeCase{"ElevenDigits", "20241225143", "RC010100000002", -1, false, bad_date("20241225143")},
        ChangeCase{"YearZero", "000001010000", "RC010100000002", -1, false, bad_date("000001010000")}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

using ChangeFiles = ChangeTest;

// A directory on another file system than the root (/dev/shm), removed afterwards.
class ChangeAcrossFileSystems : public ChangeTest {
protected:
    // GTEST_SKIP returns from here and the test body does not run, but TearDown still does, so it
    // has to cope with a set-up that stopped halfway.
    void SetUp() override
    {
        ChangeTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char shm_template[] = "/dev/shm/rcnode-test-XXXXXX";
        if (!mkdtemp(shm_template))
            GTEST_SKIP() << "no /dev/shm";
        shm = shm_template;
        struct stat a {
        }, b{};
        stat(shm.c_str(), &a);
        stat(root.path().c_str(), &b);
        // With equal device numbers a plain rename would succeed, and the copying these tests are
        // about would not be reached.
        if (a.st_dev == b.st_dev)
            GTEST_SKIP() << "/dev/shm is on the root's file system";
    }
    void TearDown() override
    {
        // shm is still empty when mkdtemp failed, and then there is nothing to remove.
        if (!shm.empty())
            fs::remove_all(shm);
        ChangeTest::TearDown();
    }
    std::string shm;
};

TEST_F(ChangeFiles, MissingIdFileChangesNothing)
{
    // A missing ID file counts as nothing to do: the result is 0 with a warning, not -1, and no
    // file is made from the new ID.
    EXPECT_EQ(device_changename_back("202412251430", "RC010100000002"), 0);
    EXPECT_FALSE(root.exists("Deviceld.txt"));
    EXPECT_FALSE(root.exists("deviceback"));
    EXPECT_EQ(reboots(), 0);
    EXPECT_TRUE(logged("[WARN] 设备文件不存在: " + root.file("Deviceld.txt")));
}

TEST_F(ChangeFiles, SameDateTwiceKeepsTheIdFromBeforeTheSecond)
{
    root.write("Deviceld.txt", kOld);
    ASSERT_EQ(device_changename_back("202412251430", "RC010100000002"), 0);
    // The flag outlives the pretended reboot because the test process goes on running. Left set,
    // it would have the second change refused, as SecondChangeInOneRunIsRefused shows.
    gDeviceIdChanged = false;  // the reboot: a new run
    ASSERT_EQ(device_changename_back("202412251430", "RC010100000003"), 0);
    // Both changes use the same backup name, so the second replaces the first: 0001 is gone, the
    // backup holds 0002 and the ID file 0003.
    EXPECT_EQ(root.read("deviceback/Deviceld.txt.202412251430"), "RC010100000002");
    EXPECT_EQ(root.read("Deviceld.txt"), "RC010100000003");
}

TEST_F(ChangeFiles, CreatesTheBackupDirectoryWith0755)
{
    // A fixed mask makes the expected mode independent of the shell that runs the tests.
    mode_t old_mask = umask(022);
    root.write("Deviceld.txt", kOld);
    ASSERT_EQ(device_changename_back("202412251430", "RC010100000002"), 0);
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(root.file("deviceback").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 drops the file type and keeps the permission, set-ID and sticky bits, so a
    // stray special bit would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(logged("[DEBUG] 已创建目录: " + root.file("deviceback")));
}

TEST_F(ChangeFiles, NewIdFileKeepsTheOwnerAndModeOfTheOld)
{
    root.write("Deviceld.txt", kOld);
    ASSERT_EQ(chmod(root.file("Deviceld.txt").c_str(), 0644), 0);
    // Giving a file to another user takes privilege, so this test has to run as root.
    ASSERT_EQ(chown(root.file("Deviceld.txt").c_str(), 65534, 65534), 0);
    // Under this mask a file merely created with 0644 would end up as 0640. Finding 0644
    // afterwards shows that the mode was set explicitly.
    mode_t old_mask = umask(027);
    EXPECT_EQ(device_changename_back("202412251430", "RC010100000002"), 0);
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(root.file("Deviceld.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(root.read("Deviceld.txt"), "RC010100000002");
}

TEST_F(ChangeAcrossFileSystems, MovesByCopy)
{
    // deviceback/ a file system of its own: a mount (a link there is refused), made in a
    // child with a mount namespace of its own, which reports what it found in its status.
    root.write("Deviceld.txt", kOld);
    // The mount point has to exist before the child can mount over it.
    fs::create_directory(root.file("deviceback"));
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: first a namespace of its own, then every mount made private so that
        // the new one does not spread back to the parent's namespace, and only then the tmpfs. 77
        // tells the parent to skip.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", root.file("deviceback").c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(77);
        // Each check owns one bit, so the status can name several failures at once: 6 means the
        // change returned 0 but left neither backup nor reboot. The backup has to be read here,
        // because the tmpfs is visible only inside the child's namespace.
        int bad = device_changename_back("202412251430", "RC010100000002") == 0 ? 0 : 1;
        bad |= read_file(root.file("deviceback/Deviceld.txt.202412251430")) == kOld ? 0 : 2;
        bad |= reboots() == 1 ? 0 : 4;
        // _exit skips destructors and exit handlers, so the child cannot clean up the fixture that
        // the parent still uses.
        _exit(bad);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2: no backup, 4: no reboot\n" << log();
    // The ID file lies outside the tmpfs, so the parent sees the child's change to it.
    EXPECT_EQ(root.read("Deviceld.txt"), "RC010100000002");
    // This is the system's text for EXDEV: the rename was tried first, and the copy followed
    // because it failed.
    EXPECT_TRUE(logged("错误: Invalid cross-device link")) << log();
    EXPECT_TRUE(logged("[DEBUG] 跨文件系统移动成功: " + root.file("deviceback/Deviceld.txt.202412251430")));
}

TEST_F(ChangeAcrossFileSystems, FailedCopyKeepsAnUntouchedBackup)
{
    // An earlier backup of the same date, and a source that renames (EXDEV) but cannot
    // be opened for the copy: a socket, which even root cannot open.
    {
        std::FILE* f = std::fopen((shm + "/Deviceld.txt.202412251430").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("RC010100000001", f);
        std::fclose(f);
    }
    const std::string from = root.file("sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes size() + 1 bytes to include the closing NUL.
    ASSERT_LT(from.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, from.c_str(), from.size() + 1);
    // bind is what makes the socket file appear at the path; closing the descriptor later does not
    // remove it.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    EXPECT_EQ(rename_and_move_file(from.c_str(), "Deviceld.txt.202412251430", shm.c_str()), -1);
    // The earlier backup is unchanged, so the destination must not be replaced or emptied before
    // the source has been opened.
    EXPECT_EQ(read_file(shm + "/Deviceld.txt.202412251430"), "RC010100000001");
    EXPECT_TRUE(fs::exists(fs::symlink_status(from)));
    EXPECT_TRUE(logged("[WARN] 复制文件失败: " + from)) << log();
    close(fd);
}

// The byte copy (a copy, or a move across file systems) never writes through a link
// planted at its destination: the file it points at stays as it was.
TEST_F(ChangeAcrossFileSystems, CopyNeverWritesThroughALink)
{
    struct Case {
        const char* name;
        // One shape for both helpers, whose arguments differ: copy_file takes the full destination
        // path, rename_and_move_file the new name and then the folder. The lambdas capture
        // nothing, so they convert to this function pointer.
        int (*copy)(const std::string& from, const std::string& dir, const std::string& name);
    };
    const Case cases[] = {
        {"copy", [](const std::string& from, const std::string& dir,
                    const std::string& name) { return copy_file(from.c_str(), (dir + "/" + name).c_str()); }},
        {"move", [](const std::string& from, const std::string& dir,
                    const std::string& name) { return rename_and_move_file(from.c_str(), name.c_str(), dir.c_str()); }},
    };
    TempDir elsewhere;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        elsewhere.write("secret", "root's own\n");
        root.write("Deviceld.txt", kOld);
        // The link is named after the case, so the second pass does not meet the link that the
        // first one left in place.
        const std::string link = shm + "/" + c.name;
        fs::create_symlink(elsewhere.file("secret"), link);
        EXPECT_EQ(c.copy(root.file("Deviceld.txt"), shm, c.name), -1);
        EXPECT_EQ(elsewhere.read("secret"), "root's own\n");
        // For the move this matters most: the source may be removed only after a complete copy, so
        // a refused one must leave it whole.
        EXPECT_EQ(root.read("Deviceld.txt"), kOld);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_TRUE(logged("[ERROR] 拒绝通过符号链接写入: " + link)) << log();
    }
}

TEST_F(ChangeFiles, FailedMoveKeepsTheIdFile)
{
    root.write("Deviceld.txt", kOld);
    // A plain file under the folder's name makes the backup fail, and the change has to stop
    // there, before the new ID is written.
    root.write("deviceback", "a file where the directory should be");
    EXPECT_EQ(device_changename_back("202412251430", "RC010100000002"), -1);
    EXPECT_EQ(root.read("Deviceld.txt"), kOld);
    EXPECT_EQ(reboots(), 0);
    EXPECT_TRUE(logged("[WARN] 移动文件失败: "));
    EXPECT_TRUE(logged("[WARN] 设备文件备份失败"));
}

TEST_F(ChangeFiles, FailedWriteKeepsTheOldIdFile)
{
    root.write("Deviceld.txt", kOld);
    // The temporary file cannot be made.
    fs::create_directory(root.file("Deviceld.txt.new." + std::to_string(getpid())));
    // The obstacle's name holds this process's ID, which matches because the change runs in the
    // test process itself and not in a child.
    EXPECT_EQ(device_changename_back("202412251430", "RC010100000002"), -1);
    EXPECT_EQ(root.read("Deviceld.txt"), kOld);
    // The backup is complete although the change failed, and the ID file is still there beside it:
    // backing up must not take the ID file away.
    EXPECT_EQ(root.read("deviceback/Deviceld.txt.202412251430"), kOld);
    EXPECT_EQ(reboots(), 0);
    EXPECT_TRUE(logged("[ERROR] 无法写入文件: " + root.file("Deviceld.txt")));

    // Acts as the next start: it reads the kept file, and the line feed does not get into the
    // topic.
    ASSERT_EQ(Device_File_Init(), 0);
    EXPECT_STREQ(TOPIC3, "RC010100000001");
}

TEST_F(ChangeFiles, NonRegularIdFileIsRefused)
{
    // A folder exists under the name but is no ID file. Unlike a missing file this is an error
    // with result -1, and it is found before the backup folder is made.
    fs::create_directory(root.file("Deviceld.txt"));
    EXPECT_EQ(device_changename_back("202412251430", "RC010100000002"), -1);
    EXPECT_TRUE(fs::is_directory(root.file("Deviceld.txt")));
    EXPECT_FALSE(root.exists("deviceback"));
    EXPECT_EQ(reboots(), 0);
    EXPECT_TRUE(logged("[ERROR] 设备文件不是普通文件,拒绝改名: " + root.file("Deviceld.txt"))) << log();
}

TEST_F(ChangeFiles, SecondChangeInOneRunIsRefused)
{
    root.write("Deviceld.txt", kOld);
    ASSERT_EQ(device_changename_back("202412251430", "RC010100000002"), 0);
    // The date is a minute later so that a second backup would have a name of its own and could be
    // seen.
    EXPECT_EQ(device_changename_back("202412251431", "RC010100000003"), -1);
    EXPECT_EQ(root.read("Deviceld.txt"), "RC010100000002");
    EXPECT_FALSE(root.exists("deviceback/Deviceld.txt.202412251431"));
    EXPECT_EQ(reboots(), 1);
    EXPECT_TRUE(logged("[ERROR] 本次运行已更改过设备ID,等待重启,拒绝再次改名: RC010100000003\n")) << log();
}

TEST_F(ChangeFiles, FailedChangeLeavesTheNextOneFree)
{
    root.write("Deviceld.txt", kOld);
    root.write("deviceback", "a file where the directory should be");
    ASSERT_EQ(device_changename_back("202412251430", "RC010100000002"), -1);
    fs::remove(root.file("deviceback"));
    // No flag is reset here, in contrast to SameDateTwiceKeepsTheIdFromBeforeTheSecond: a failed
    // change must not count as the one change a run allows.
    EXPECT_EQ(device_changename_back("202412251430", "RC010100000002"), 0);
    EXPECT_EQ(root.read("Deviceld.txt"), "RC010100000002");
    EXPECT_EQ(reboots(), 1);
}

// A machine that set no model up (an unknown key, an ID unfit for the topics) keeps the
// key of the ID it started with: renamed over the fallback topics only within it.
struct NoModelCase {
    const char* name;
    const char* start_line;
    const char* new_id;
    std::string refusal;  // empty: the change goes through
};
void PrintTo(const NoModelCase& c, std::ostream* os) { *os << c.name; }

// Built on IdentityTest and not on ChangeTest, whose set-up would make 0101 the running model.
class ChangeWithoutModel : public IdentityTest, public ::testing::WithParamInterface<NoModelCase> {};

TEST_P(ChangeWithoutModel, KeepsTheKeyOfTheStartId)
{
    const NoModelCase& c = GetParam();
    root.write("Deviceld.txt", c.start_line);
    // Has to come before the change: with no model set up, the key that the new ID is compared
    // with comes from the ID read here.
    ASSERT_EQ(Device_File_Init(), 0);
    ASSERT_EQ(control_api::model_code(), 0) << "no model set up";
    const int result = device_changename_back("202412251430", c.new_id);
    if (c.refusal.empty()) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(root.read("Deviceld.txt"), c.new_id);
        EXPECT_EQ(reboots(), 1);
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(root.read("Deviceld.txt"), c.start_line);
        EXPECT_EQ(reboots(), 0);
        EXPECT_TRUE(logged("[ERROR] " + c.refusal + "\n")) << log();
    }
}

// The plus sign makes RC0101+0000001 unfit, yet its key is still 0101, so RC010100000001 is
// accepted and RC040100000001 is not. A start with key 9999 refuses even an ID of a known model,
// since 0101 is not 9999.
INSTANTIATE_TEST_SUITE_P(
    Identity, ChangeWithoutModel,
    ::testing::Values(NoModelCase{"UnfitIdMended", "RC0101+0000001\n", "RC010100000001", ""},
                      NoModelCase{"UnknownKeyGivenAModel", "RC999900000001\n", "RC010100000001",
                                  other_model("0101", "9999", "RC010100000001")},
                      NoModelCase{"UnfitIdGivenAnotherModel", "RC0101+0000001\n", "RC040100000001",
                                  other_model("0401", "0101", "RC040100000001")}),
    [](const ::testing::TestParamInfo<NoModelCase>& info) { return std::string(info.param.name); });

// The outputs of a driving machine at rest when the reboot command runs: read from the
// trace, the last write of every output before the shell's "sudo reboot".
struct RestCase {
    const char* name;
    const char* id_line;
    uint8_t mode, val;  // a drive that moves the hardware PWM off rest
    std::map<int, int> pwm_rest;  // hardware PWM at rest; every level and soft PWM at 0
};
void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

class RestBeforeReboot : public IdentityTest, public ::testing::WithParamInterface<RestCase> {};

TEST_P(RestBeforeReboot, EveryOutputRestsBeforeTheRebootRuns)
{
    const RestCase& c = GetParam();
    root.write("Deviceld.txt", c.id_line);
    ASSERT_EQ(Device_File_Init(), 0);
    const ModelProfile* model = control::model();
    ASSERT_NE(model, nullptr);
    const uint8_t triple[3] = {0, c.mode, c.val};
    model->drive(triple);
    // Gives the reboot a level output to bring back to 0, besides those the drive moves.
    pin_value(16, 1);  // a lamp on
    // The first 13 characters and a 9: RC010100000001 becomes RC010100000009. The model stays the
    // same, so the change is accepted, and the line feed is cut off.
    std::string new_id = std::string(c.id_line).substr(0, 13) + "9";
    ASSERT_EQ(device_changename_back("202412251430", new_id.c_str()), 0);

    // Keyed by operation and pin, since one pin may be written in more than one way. Later writes
    // replace earlier ones, so what is left at the end is the last value of each.
    std::map<std::pair<std::string, int>, int> last;
    bool moved = false;
    bool rebooted = false;
    for (const TraceEvent& e : root.trace()) {
        // Leaving the loop here keeps writes made after the command from hiding an output that was
        // not yet at rest.
        if (e.op == "shell" && e.command == "sudo reboot") {
            rebooted = true;
            break;
        }
        // This filter has to stand before the next line, which reads pin and value without asking
        // whether the event has them.
        if (e.op != "pwmWrite" && e.op != "digitalWrite" && e.op != "softPwmWrite")
            continue;
        last[{e.op, *e.pin}] = *e.value;
        // Looks for at least one listed pin written to something other than its rest value. A
        // drive that wrote only rest values would pass the checks below without testing anything.
        if (e.op == "pwmWrite" && c.pwm_rest.count(*e.pin) && c.pwm_rest.at(*e.pin) != *e.value)
            moved = true;
    }
    ASSERT_TRUE(rebooted);
    ASSERT_TRUE(moved) << "the drive moved nothing: the case proves nothing";
    EXPECT_EQ(last[std::make_pair(std::string("digitalWrite"), 16)], 0);
    for (const auto& [output, value] : last) {
        const auto& [op, pin] = output;
        // For Car0101 a pwmWrite to pin 21 must end at 75, while a digitalWrite to the same pin,
        // or a pwmWrite to a pin not listed, must end at 0.
        const int rest = op == "pwmWrite" && c.pwm_rest.count(pin) ? c.pwm_rest.at(pin) : 0;
        EXPECT_EQ(value, rest) << op << " " << pin << " before the reboot";
    }
    EXPECT_TRUE(control_api::stopped()) << "nothing writes after the rest";
}

// The rest values differ by model: pin 21 rests at 75 on 0101 but at 0 on 0102, so one common
// value for all models would fail.
INSTANTIATE_TEST_SUITE_P(Identity, RestBeforeReboot,
                         ::testing::Values(RestCase{"Car0101", "RC010100000001\n", 1, 200, {{21, 75}, {2, 75}}},
                                           RestCase{"Car0102", "RC010200000001\n", 1, 150, {{21, 0}, {2, 75}}},
                                           RestCase{"Tank0202", "RC020200000001\n", 1, 150, {{21, 75}, {2, 75}}},
                                           RestCase{"Boat0301", "RC030100000001\n", 1, 150, {{21, 0}, {2, 0}}}),
                         [](const ::testing::TestParamInfo<RestCase>& info) { return std::string(info.param.name); });

// A symbolic link planted by whoever owns the root, at each name the change writes: the
// file it points at stays as it was, the link is named, the old ID stays.
struct PlantedLink {
    const char* name;
    // A function and not a string, so that the names holding the process ID are built in the
    // process that makes the change.
    std::string (*at)();  // relative to the root
};
void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.name; }

class ChangeLinks : public ChangeTest, public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(ChangeLinks, NeverWritesThroughALink)
{
    const std::string link = GetParam().at();
    TempDir elsewhere;
    elsewhere.write("secret", "root's own\n");
    ::chmod(elsewhere.file("secret").c_str(), 0600);
    root.write("Deviceld.txt", kOld);
    // The two backup names need deviceback to exist before a link can be put in it; for the
    // temporary ID file the parent is the root itself.
    fs::create_directories(fs::path(root.file(link)).parent_path());
    fs::create_symlink(elsewhere.file("secret"), root.file(link));

    EXPECT_EQ(device_changename_back("202412251430", "RC010100000002"), -1);
    EXPECT_EQ(elsewhere.read("secret"), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.file("secret").c_str(), &st), 0);
    // A hard link would leave the contents as they were and still give the file a second name, so
    // the link count is checked as well.
    EXPECT_EQ(st.st_nlink, 1u) << "no hard link to it either";
    EXPECT_EQ(root.read("Deviceld.txt"), kOld);
    EXPECT_EQ(reboots(), 0);
    EXPECT_TRUE(logged("[ERROR] 拒绝通过符号链接写入: " + root.file(link))) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Identity, ChangeLinks,
    ::testing::Values(PlantedLink{"TemporaryIdFile", [] { return "Deviceld.txt.new." + std::to_string(getpid()); }},
                      PlantedLink{"Backup", [] { return std::string("deviceback/Deviceld.txt.202412251430"); }},
                      PlantedLink{
                          "TemporaryBackup",
                          [] { return "deviceback/Deviceld.txt.202412251430.tmp" + std::to_string(getpid()); }}),
    [](const ::testing::TestParamInfo<PlantedLink>& info) { return std::string(info.param.name); });

// The backup folder (or the root on the way) swapped for a link to a folder of root's:
// nothing lands there, the link is named, the old ID stays.
TEST_F(ChangeFiles, NoLinkedFolderOnTheWay)
{
    for (const bool whole_root : {false, true}) {
        SCOPED_TRACE(whole_root ? "root through a link" : "backup folder a link");
        TempDir elsewhere;
        root.write("Deviceld.txt", kOld);
        // Clears what the pass before left, so that each one starts without a backup folder.
        fs::remove_all(root.file("deviceback"));
        std::string linked = root.file("deviceback");
        if (whole_root) {
            fs::create_directory(root.file("deviceback"));
            linked = root.file("linked");
            fs::create_directory_symlink(root.path(), linked);
            Settings s = settings();
            // The same folder is now reached through a link, so the ID file can be found on this
            // path and the refusal comes from the link alone. The root object still reads by the
            // real path.
            s.root = linked;
            config_set(s);
        } else {
            fs::create_directory_symlink(elsewhere.path(), linked);
        }
        EXPECT_EQ(device_changename_back("202412251430", "RC010100000002"), -1);
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        EXPECT_EQ(root.read("Deviceld.txt"), kOld);
        EXPECT_FALSE(root.exists("deviceback/Deviceld.txt.202412251430"));
        EXPECT_EQ(reboots(), 0);
        EXPECT_TRUE(logged("[ERROR] 拒绝通过符号链接写入: " + linked + " is a symbolic link")) << log();
        // Puts the real root back before the next pass or the clean-up uses the settings.
        Settings s = settings();
        s.root = root.path();
        config_set(s);
        fs::remove(root.file("linked"));
    }
}

// A crash right after each step: the next start finds the old ID or the new one.
struct CrashCase {
    const char* step;
    const char* id_after;
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.step; }

class CrashAfter : public ChangeTest, public ::testing::WithParamInterface<CrashCase> {};

// The hook below captures nothing, so the wanted step reaches it through this global. It is set
// only in the child; in the parent it stays null.
const char* g_crash_step = nullptr;

TEST_P(CrashAfter, NextStartFindsAWholeId)
{
    const CrashCase& c = GetParam();
    root.write("Deviceld.txt", kOld);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_crash_step = c.step;
        device_change_step_hook = [](const char* step) {
            // Ends the process on the spot, without destructors or flushing of buffers, so the
            // files stay just as the change had left them at this step.
            if (std::strcmp(step, g_crash_step) == 0)
                _exit(0);
        };
        device_changename_back("202412251430", "RC010100000009");
        // Not 0, so that a step name the change does not report fails the case instead of passing
        // as a crash.
        _exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << c.step << " not reached";

    // The ID file itself holds a whole ID: no start depends on a backup.
    const std::string held = root.read("Deviceld.txt");
    EXPECT_TRUE(held == kOld || held == "RC010100000009") << "after " << c.step << ": " << held;
    // The parent made no change itself, so it can play the next start on the files the child left.
    ASSERT_EQ(Device_File_Init(), 0);
    EXPECT_STREQ(TOPIC3, c.id_after) << "after " << c.step;
}

// The steps are listed in order, and the ID turns at "renamed": up to "temp_synced" the new ID
// exists only in the temporary file, so a start still finds the old one.
INSTANTIATE_TEST_SUITE_P(
    Identity, CrashAfter,
    ::testing::Values(CrashCase{"backup_dir", "RC010100000001"}, CrashCase{"backup_linked", "RC010100000001"},
                      CrashCase{"backed_up", "RC010100000001"}, CrashCase{"temp_opened", "RC010100000001"},
                      CrashCase{"temp_written", "RC010100000001"}, CrashCase{"temp_synced", "RC010100000001"},
                      CrashCase{"renamed", "RC010100000009"}, CrashCase{"dir_synced", "RC010100000009"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.step); });

using FileHelpers = IdentityTest;

TEST_F(FileHelpers, CopyIsByteExact)
{
    std::string data;
    // 7 and 256 share no factor, so every 256 bytes in a row hold each byte value once. The first
    // byte is already 0, and a copy that treated the data as text would stop there.
    for (int i = 0; i < 3000; ++i)
        data += static_cast<char>(i * 7 % 256);
    root.write("src", data);
    EXPECT_EQ(copy_file(root.file("src").c_str(), root.file("dst").c_str()), 0);
    EXPECT_EQ(root.read("dst"), data);
    EXPECT_EQ(copy_file(root.file("none").c_str(), root.file("dst2").c_str()), -1);
    EXPECT_TRUE(logged("[WARN] 无法打开源文件: " + root.file("none")));
}

TEST_F(FileHelpers, DirectoriesExistenceAndRemoval)
{
    EXPECT_EQ(create_directory_if_not_exists(root.file("a/b/c").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(root.file("a/b/c")));
    // A trailing slash and an existing folder both count as success, and so does the empty path
    // below.
    EXPECT_EQ(create_directory_if_not_exists(root.file("a/b/c/").c_str()), 0);
    EXPECT_EQ(create_directory_if_not_exists(""), 0);
    EXPECT_EQ(create_directory_if_not_exists(std::string(1024, 'x').c_str()), -1);
    EXPECT_TRUE(logged("[ERROR] 路径过长: "));
    // With a plain file in the middle of the path the folder cannot be made, even for root.
    root.write("plain", "x");
    EXPECT_EQ(create_directory_if_not_exists(root.file("plain/sub").c_str()), -1);
    EXPECT_TRUE(logged("[ERROR] 创建目录失败: " + root.file("plain/sub")));

    EXPECT_EQ(file_exists(root.file("plain").c_str()), 1);
    EXPECT_EQ(file_exists(root.file("a").c_str()), 1);
    EXPECT_EQ(file_exists(root.file("nothing").c_str()), 0);
    // The result is the other way round from the copy and folder helpers: 1 is success and 0
    // failure, where those return 0 and -1.
    EXPECT_EQ(remove_file(root.file("plain").c_str()), 1);
    EXPECT_EQ(remove_file(root.file("plain").c_str()), 0);
    EXPECT_TRUE(logged("[WARN] 删除文件失败: " + root.file("plain")));
}

TEST_F(FileHelpers, MoveOfAMissingFileFails)
{
    // The target folder exists, so the missing source is the only reason left for the failure.
    fs::create_directory(root.file("to"));
    EXPECT_EQ(rename_and_move_file(root.file("none").c_str(), "x", root.file("to").c_str()), -1);
    EXPECT_TRUE(logged("[WARN] 移动文件失败: No such file or directory"));
}

}  // namespace
