// The daemon's power monitor start-up on the simulated board: a missing bus ends
// start-up, a bus that refuses writes only warns and the readings go out as 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "support/trace.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A loopback port that nothing listens on.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class Daemon {
public:
    Daemon(const TempDir& root, const std::vector<std::string>& extra_env) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("RCNODE_", 0) != 0) env.emplace_back(*e);
        }
        const std::string port = std::to_string(closed_port());
        for (const std::string& v : {
                 "RCNODE_ROOT=" + root.path(),
                 std::string("RCNODE_BACKEND=sim"),
                 std::string("RCNODE_STARTUP_PAUSE_S=0"),
                 std::string("RCNODE_THREAD_DELAY_S=0"),
                 std::string("RCNODE_TELEMETRY_DELAY_S=0"),
                 "RCNODE_SETTINGS_URL=http://127.0.0.1:" + port + "/config",
                 std::string("RCNODE_SETTINGS_TIMEOUT_S=2"),
                 std::string("RCNODE_MQTT_HOST=127.0.0.1"),
                 "RCNODE_MQTT_PORT=" + port,
                 "RCNODE_SIM_TRACE=" + root.file("trace.jsonl"),
                 "RCNODE_THERMAL_PATH=" + root.file("thermal"),
             }) {
            env.push_back(v);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (std::string& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, root.file("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, root.file("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* argv[] = {const_cast<char*>(RCNODE_BINARY), nullptr};
        int rc = posix_spawn(&pid_, RCNODE_BINARY, &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << "cannot start " << RCNODE_BINARY;
        if (rc != 0) pid_ = -1;
    }
    ~Daemon() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Exit status once the daemon has ended, -1 while it still runs at the deadline.
    int wait_exit(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0 && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool running() {
        return pid_ > 0 && !exited_ && waitpid(pid_, nullptr, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

// True once every text stands in the file, false at the deadline.
bool wait_for(const std::string& path, const std::vector<std::string>& texts,
              std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
        const std::string content = read_file(path);
        bool all = true;
        for (const std::string& t : texts) all = all && content.find(t) != std::string::npos;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return false;
}

size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class SensorsSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.write("Deviceld.txt", "RC010100000001\n");
        root.write("thermal", "41500\n");
    }
    std::string log() const { return read_file(root.file("log/log.log")); }
    TempDir root;
};

TEST_F(SensorsSystemTest, AbsentBusEndsStartupWithStatus4) {
    Daemon d(root, {"RCNODE_SIM_I2C=absent"});
    ASSERT_EQ(d.wait_exit(std::chrono::seconds(20)), 4) << log();
    const std::string l = log();
    EXPECT_NE(l.find("[FATAL] INA226 初始化失败！\n"), std::string::npos) << l;
    // Nothing after the monitor step ran: no device ID was read.
    EXPECT_EQ(l.find("INA226配置失败"), std::string::npos);
    EXPECT_NE(read_file(root.file("stderr")).find("Failed to open I2C bus: "), std::string::npos);
}

TEST_F(SensorsSystemTest, RefusedWritesOnlyWarn) {
    Daemon d(root, {"RCNODE_SIM_I2C=nowrite"});
    // "ip:" comes after the monitor set-up, just before the threads start.
    ASSERT_TRUE(wait_for(root.file("log/log.log"),
                         {"[WARN] INA226配置失败\n", "[WARN] INA226校准失败\n", "[DEBUG] ip:"},
                         std::chrono::seconds(15)))
        << log();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(count(read_file(root.file("stderr")), "I2C write failed: "), 2u);
}

TEST_F(SensorsSystemTest, WorkingMonitorIsSetUpOverTheBus) {
    Daemon d(root, {});
    ASSERT_TRUE(wait_for(root.file("log/log.log"), {"[DEBUG] ip:"}, std::chrono::seconds(15))) << log();
    const std::string l = log();
    EXPECT_EQ(l.find("INA226配置失败"), std::string::npos);
    EXPECT_EQ(l.find("INA226校准失败"), std::string::npos);
    auto ops = trace_compact(trace_ops(read_trace(root.file("trace.jsonl")), {"i2c_open", "i2c_slave", "i2c_write"}));
    EXPECT_EQ(ops, (std::vector<std::string>{"i2c_open(/dev/i2c-2)", "i2c_slave(0x40)", "i2c_write(0x00,0x41,0x27)",
                                             "i2c_write(0x05,0x01,0x4f)"}));
}

struct ReportCase {
    const char* name;
    std::vector<std::string> env;
    const char* readings;  // as the telemetry report carries them
    bool closed_bus;
};

class SensorsReportTest : public SensorsSystemTest, public ::testing::WithParamInterface<ReportCase> {};

// Enabled once the telemetry report goes out (it carries the readings).
TEST_P(SensorsReportTest, DISABLED_ReportCarriesReadings) {
    const ReportCase& c = GetParam();
    Daemon d(root, c.env);
    // The first report comes about 3 s after the threads start.
    ASSERT_TRUE(wait_for(root.file("log/log.log"), {c.readings}, std::chrono::seconds(25))) << log();
    const bool pointer_failed =
        read_file(root.file("stderr")).find("Failed to send register address: ") != std::string::npos;
    EXPECT_EQ(pointer_failed, c.closed_bus);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, SensorsReportTest,
    ::testing::Values(ReportCase{"refused_writes_read_zero", {"RCNODE_SIM_I2C=nowrite"},
                                 "\"V:\":\"0.00\",\"I:\":\"0.00\"", true},
                      ReportCase{"charging_battery",
                                 {"RCNODE_SIM_BATTERY_V=11.60", "RCNODE_SIM_CURRENT_A=-0.25"},
                                 "\"V:\":\"11.60\",\"I:\":\"-0.25\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
