// The simulator's settings service (build/rcnode-settings-service) answering the real
// daemon: its defaults, an edited settings file, and a broken one that the daemon refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/poll.h"
#include "support/spawn.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

std::string service_binary()
{
    const std::string daemon = RCNODE_BINARY;
    return daemon.substr(0, daemon.rfind('/') + 1) + "rcnode-settings-service";
}

// The service on a free loopback port; its port once it listens.
class Service {
public:
    explicit Service(const std::string& settings_file)
    {
        const std::string bin = service_binary();
        SpawnFiles files{dir_.file("stdout"), dir_.file("stderr")};
        files.null_stdin = false;
        pid_ = spawn_program(bin, {bin, "--port-file", dir_.file("port"), "--settings", settings_file}, nullptr, files);
    }
    ~Service()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const
    {
        int port = 0;
        poll_until([&] { return (port = std::atoi(dir_.read("port").c_str())) > 0; }, 5s);
        return port;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/api/v1/device/config"; }
    std::string output() const { return dir_.read("stdout") + dir_.read("stderr"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

struct ServiceCase {
    const char* name;
    const char* settings;  // nullptr: no settings file
    std::vector<std::string> taken;  // the daemon's log lines of the values it took
    const char* service_says;  // in the service's output
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class SimSettingsService : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(SimSettingsService, DaemonTakesWhatTheServiceAnswers)
{
    const ServiceCase& c = GetParam();
    TempDir root;
    root.write("Deviceld.txt", "RC010100000001\n");
    Service service(root.file("settings.conf"));
    ASSERT_GT(service.port(), 0) << service.output();
    // Written while the service runs: it reads the file for every request.
    if (c.settings)
        root.write("settings.conf", c.settings);

    DaemonProcess d(root.path(), {"RCNODE_SETTINGS_URL=" + service.url()});
    ASSERT_TRUE(d.wait_for_log("程序初始化成功", 10s)) << d.log_text() << d.stderr_text();
    const std::string log = d.log_text();
    for (const std::string& line : c.taken)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    if (c.taken.empty()) {
        EXPECT_EQ(log.find("warn_voltage_value"), std::string::npos) << log;
    }
    EXPECT_TRUE(poll_until([&] { return service.output().find(c.service_says) != std::string::npos; }, 2s))
        << service.output();
    EXPECT_NE(service.output().find("device RC010100000001"), std::string::npos) << service.output();
}

INSTANTIATE_TEST_SUITE_P(
    Files, SimSettingsService,
    ::testing::Values(ServiceCase{"Defaults",
                                  nullptr,
                                  {"enable_buzzer: true", "warn_voltage_value: 11.10", "err_voltage_value: 10.50",
                                   "shot_speed_value: 0.70"},
                                  R"("errCode":0)"},
                      ServiceCase{"Edited",
                                  "# a quiet car\nenable_buzzer = false\nwarn_voltage = 11.8\nshot_speed=0.25\n",
                                  {"enable_buzzer: false", "warn_voltage_value: 11.80", "err_voltage_value: 10.50",
                                   "shot_speed_value: 0.25"},
                                  R"("errCode":0)"},
                      // A broken file is refused whole (errCode 1, named line), not half taken.
                      ServiceCase{
                          "Broken", "warn_voltage = 11.8\nerr_voltage = low\n", {}, "settings.conf:2: err_voltage"}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return std::string(info.param.name); });

}  // namespace
