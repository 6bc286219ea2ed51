// ID changes killed (SIGKILL) at random points: the ID file is there after every one and
// holds the old ID or the new one, whole; likewise with the backups on another file
// system and on a full one. RCNODE_KILL_TRIALS sets the number of kills per case.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "actuation/models.h"
#include "identity_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string kA = "RC010100000001";
const std::string kB = "RC010100000009";  // the same model: a change keeps it

int trials()
{
    const char* text = std::getenv("RCNODE_KILL_TRIALS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 200;
}

std::string slurp(const std::string& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return "<not a regular file>";
    return read_file(path);
}

// Every dated backup holds a whole ID.
std::string backup_fault(const std::string& dir)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename();
        if (extract_timestamp(name.c_str()) == 0)
            continue;  // a temporary name the lookup never reads
        const std::string held = slurp(e.path());
        if (held != kA && held != kB)
            return "backup " + name + " holds \"" + held + "\"";
    }
    return "";
}

struct Outcome {
    std::string fault;  // "" when every trial left a whole ID
    int old_ids = 0, new_ids = 0;
};

// Runs n changes, alternating A and B, each child killed after a random delay within
// about the length of a whole change.
Outcome kill_loop(const std::string& root, int n, unsigned seed)
{
    using clock = std::chrono::steady_clock;
    Outcome out;
    const std::string id_file = root + "/Deviceld.txt";
    auto run_change = [](const std::string& id, int minute) {
        char date[16];
        std::snprintf(date, sizeof date, "2024122514%02d", minute % 60);
        device_changename_back(date, id.c_str());
        _exit(0);
    };
    // The quickest of three changes not killed gives the range of the kill delays.
    long whole = 0;
    pid_t pid = 0;
    for (int i = 0; i < 3; ++i) {
        auto start = clock::now();
        pid = fork();
        if (pid == 0)
            run_change(slurp(id_file) == kA ? kB : kA, 0);
        waitpid(pid, nullptr, 0);
        const long took = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
        whole = i == 0 ? took : std::min(whole, took);
        const std::string held = slurp(id_file);
        if (held != kA && held != kB) {
            out.fault = "change not killed: ID file holds \"" + held + "\"";
            return out;
        }
    }
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, whole);
    for (int i = 0; i < n; ++i) {
        const std::string before = slurp(id_file);
        const std::string next = before == kA ? kB : kA;
        pid = fork();
        if (pid == 0)
            run_change(next, i);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string after = slurp(id_file);
        if (after != before && after != next) {
            out.fault = "trial " + std::to_string(i) + ": ID file holds \"" + after + "\"";
            return out;
        }
        (after == before ? out.old_ids : out.new_ids)++;
        out.fault = backup_fault(root + "/deviceback");
        if (!out.fault.empty())
            return out;
    }
    return out;
}

class KillDuringChange : public IdentityTest {
protected:
    void SetUp() override
    {
        IdentityTest::SetUp();
        root.write("Deviceld.txt", kA);
        model_by_key("0101")->setup();  // the machine runs as kA's model
    }
    // Runs the loop in a child of its own, in a private mount namespace when prepare
    // mounts something: 77 = the mount could not be made (reason on the pipe).
    Outcome in_child(bool (*prepare)(const std::string& root, std::string& why))
    {
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            std::string text;
            int code = 0;
            if (prepare && !prepare(root.path(), text)) {
                code = 77;
            } else {
                Outcome o = kill_loop(root.path(), trials(), 17);
                text = std::to_string(o.old_ids) + " " + std::to_string(o.new_ids) + " " + o.fault;
            }
            (void)!write(pipe_fds[1], text.data(), text.size());
            _exit(code);
        }
        close(pipe_fds[1]);
        std::string text;
        char buf[512];
        for (ssize_t got; (got = read(pipe_fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(got));
        close(pipe_fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        Outcome o;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            skipped_ = text;
            return o;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::size_t a = text.find(' '), b = text.find(' ', a + 1);
        o.old_ids = std::atoi(text.substr(0, a).c_str());
        o.new_ids = std::atoi(text.substr(a + 1, b - a - 1).c_str());
        o.fault = text.substr(b + 1);
        return o;
    }
    std::string skipped_;
};

// A private mount namespace with a tmpfs of the given size at path.
bool mount_tmpfs(const std::string& path, const char* size, std::string& why)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("no private mount namespace: ") + std::strerror(errno);
        return false;
    }
    fs::create_directories(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, size) != 0) {
        why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

TEST_F(KillDuringChange, IdFileIsAlwaysWhole)
{
    Outcome o = in_child(nullptr);
    EXPECT_EQ(o.fault, "");
    // Kills both before and after the new ID went in: the loop reached every point.
    EXPECT_GT(o.old_ids, 0);
    EXPECT_GT(o.new_ids, 0);
    std::printf("kills: %d left the old ID, %d the new one\n", o.old_ids, o.new_ids);
}

TEST_F(KillDuringChange, BackupsOnAnotherFileSystem)
{
    Outcome o = in_child(
        [](const std::string& root, std::string& why) { return mount_tmpfs(root + "/deviceback", "size=1m", why); });
    if (!skipped_.empty())
        GTEST_SKIP() << skipped_;
    EXPECT_EQ(o.fault, "");
    EXPECT_GT(o.old_ids, 0);
    EXPECT_GT(o.new_ids, 0);
    std::printf("kills: %d left the old ID, %d the new one\n", o.old_ids, o.new_ids);
}

TEST_F(KillDuringChange, OnAFullFileSystem)
{
    Outcome o = in_child([](const std::string& root, std::string& why) {
        // The root itself on a small tmpfs, holding the old ID, then filled up.
        const std::string saved = read_file(root + "/Deviceld.txt");
        if (!mount_tmpfs(root, "size=64k", why))
            return false;
        std::FILE* id = std::fopen((root + "/Deviceld.txt").c_str(), "w");
        std::fputs(saved.c_str(), id);
        std::fclose(id);
        fs::create_directory(root + "/deviceback");
        int fd = open((root + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        while (write(fd, block, 1) > 0) {
        }
        close(fd);
        return true;
    });
    if (!skipped_.empty())
        GTEST_SKIP() << skipped_;
    EXPECT_EQ(o.fault, "");
    EXPECT_EQ(o.new_ids, 0) << "no room for a new ID";
    EXPECT_GT(o.old_ids, 0);
    std::printf("kills: %d left the old ID\n", o.old_ids);
}

}  // namespace
