// rcnode: the controller daemon. Start-up runs on this thread in a fixed order; the
// exit status names the step that failed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <unistd.h>

#include "actuation/control.h"
#include "actuation/models.h"
#include "app/signal_stop.h"
#include "app/thread_main.h"
#include "cloud/request.h"
#include "common/config.h"
#include "common/delay.h"
#include "common/env_file.h"
#include "common/log.h"
#include "common/log_escape.h"
#include "identity/fileopen.h"
#include "identity/id_line.h"
#include "platform/backend.h"
#include "platform/command.h"
#include "platform/gpio.h"
#include "sensors/INA226.h"
#include "sensors/deviic.h"
#include "sensors/ip.h"

namespace {

// A bad setting or argument: apart from every status of the start-up steps.
constexpr int kExitUsage = 64;
// command_line: no early exit, the daemon runs.
constexpr int kRunDaemon = -1;

enum class Mode { Run, Help, Version, PrintConfig, Rest, ListModels };

// The mode the arguments ask for (the last one wins), or nothing once an unknown
// argument was reported. --env-file FILE goes to env_file.
std::optional<Mode> parse_arguments(int argc, char** argv, std::string& env_file)
{
    Mode mode = Mode::Run;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--env-file") == 0) {
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fprintf(stderr, "rcnode: --env-file needs a file (try --help)\n");
                return std::nullopt;
            }
            env_file = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0) {
            mode = Mode::Help;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            mode = Mode::Version;
        } else if (std::strcmp(argv[i], "--print-config") == 0) {
            mode = Mode::PrintConfig;
        } else if (std::strcmp(argv[i], "--rest") == 0) {
            mode = Mode::Rest;
        } else if (std::strcmp(argv[i], "--list-models") == 0) {
            mode = Mode::ListModels;
        } else {
            std::fprintf(stderr, "rcnode: unknown argument \"%s\" (try --help)\n", argv[i]);
            return std::nullopt;
        }
    }
    return mode;
}

// The model the daemon would set up for the ID file (or the newest backup), read once:
// no waiting for a missing file or on a FIFO. nullptr when there is no ID or it names no
// model; why goes to `why`.
const ModelProfile* rest_model(std::string& id, std::string& why)
{
    DeviceIdLine line;
    if (!read_device_id_once(line, why)) {
        why = "no device ID: " + why;
        return nullptr;
    }
    id = log_escape(line.line);
    if (!line.model)
        why = "device ID \"" + id + "\" names no model";
    return line.model;
}

// After a crash hardware PWM keeps its last pulse, and a restarted daemon sets its
// outputs up only after the start-up pause: this brings them to rest at once. Nothing
// else of the start-up runs (no log, no network, no settings, no shell command).
int rest_outputs()
{
    if (wiringPiSetup() == -1) {
        std::fprintf(stderr, "rcnode --rest: WiringPi setup failed\n");
        return 3;
    }
    std::string id;
    std::string why;
    const ModelProfile* model = rest_model(id, why);
    if (!model) {
        // The daemon sets no output up in this case either.
        std::fprintf(stderr, "rcnode --rest: %s: no outputs to bring to rest\n", why.c_str());
        return 0;
    }
    model->setup();
    control::stop_for_good();
    std::printf("rcnode --rest: outputs of model %s (%s) at rest\n", model->key, id.c_str());
    return 0;
}

// The board backend needs the wiringPi library: unset RCNODE_BACKEND takes the board when
// it loads with every call and the sim otherwise, saying why; RCNODE_BACKEND=board
// without it is a bad setting. Returns 0, or -1 after the message.
int choose_backend()
{
    Settings s = settings();
    if (!s.backend_defaulted && s.backend == platform::Backend::Sim)
        return 0;
    std::string why;
    if (platform::board_load(s.wiringpi_lib, why) == 0) {
        s.backend = platform::Backend::Board;
        config_set(s);
        return 0;
    }
    if (!s.backend_defaulted) {
        std::fprintf(stderr, "rcnode: bad setting RCNODE_BACKEND=board: the wiringPi library did not load: %s\n",
                     why.c_str());
        return -1;
    }
    std::fprintf(stderr, "rcnode: the wiringPi library did not load (%s): running on the simulated board (sim backend)\n",
                 why.c_str());
    return 0;
}

// Everything before the start-up steps: the arguments, the settings and the backend.
// Returns the exit status of a run that ends here, or kRunDaemon.
int command_line(int argc, char** argv)
{
    std::string env_file;
    const std::optional<Mode> mode = parse_arguments(argc, argv, env_file);
    if (!mode)
        return kExitUsage;
    if (*mode == Mode::Help) {
        std::fputs(config_help().c_str(), stdout);
        return 0;
    }
    if (*mode == Mode::Version) {
        std::printf("rcnode %s\n", RCNODE_VERSION);
        return 0;
    }
    if (*mode == Mode::ListModels) {
        // One model a line, its key, a tab and its name: for scripts as well as people.
        for (const ModelProfile& m : all_models())
            std::printf("%s\t%s\n", m.key, m.name);
        return 0;
    }

    std::string error;
    if (!env_file.empty() && !env_file_apply(env_file, error)) {
        std::fprintf(stderr, "rcnode: --env-file: %s\n", error.c_str());
        return kExitUsage;
    }
    if (config_load(error) != 0) {
        std::fprintf(stderr, "rcnode: bad setting %s\n", error.c_str());
        return kExitUsage;
    }
    if (choose_backend() != 0)
        return kExitUsage;
    if (*mode == Mode::PrintConfig) {
        std::fputs(config_dump(settings()).c_str(), stdout);
        return 0;
    }
    const Settings& s = settings();
    if (platform::select_backend(s.backend, s.sim) != 0)
        return kExitUsage;  // not reached: choose_backend loaded the library for the board
    if (*mode == Mode::Rest)
        return rest_outputs();
    return kRunDaemon;
}

}  // namespace

int main(int argc, char** argv)
{
    // Under a service manager stdout is a pipe: each line must reach it when written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (int status = command_line(argc, argv); status != kRunDaemon)
        return status;

    if (signal_stop_start() != 0)
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
        std::fprintf(stderr, "rcnode: no safe stop on signals: %s\n", std::strerror(errno));

    if (logconf_create() != 0)
        return 1;
    if (logprject_Init() != 0) {
        my_zlog_fatal("日志初始化失败");
        return 2;
    }
    if (wiringPiSetup() == -1) {
        my_zlog_fatal("WiringPi setup failed!");
        return 3;
    }
    if (!INA226_begin(2)) {
        my_zlog_fatal("INA226 初始化失败！");
        INA226_end();
        return 4;
    }
    if (Device_File_Init() != 0) {
        my_zlog_fatal("This is a fatal message");
        return 5;
    }
    if (request_date() != 0) {
        my_zlog_fatal("This is a fatal message");
        return 6;
    }
    int status = platform::run_shell("pactl load-module module-alsa-source device=hw:2,0");
    if (status == 0)
        my_zlog_debug("命令执行成功！\n");
    else
        my_zlog_warn("命令执行失败，返回状态码: %d\n", status);
    my_zlog_info("程序初始化成功");
    platform::run_shell("pkill  chromium");
    if (!INA226_configure()) {
        my_zlog_warn("INA226配置失败");
        INA226_end();
    }
    if (!INA226_calibrate(0.1f, 5.0f)) {
        my_zlog_warn("INA226校准失败");
        INA226_end();
    }
    gStart = monotonic_seconds();
    gStartUnix = std::time(nullptr);
    if (ipaddr() != 0) {
        my_zlog_fatal("I获取失败");
        return -1;
    }
    if (thread_start(AppExit, Mqttbeat, opensh, Mqtt_onnect, delay_count) != 0) {
        my_zlog_fatal("开启线程失败");
        // Threads already started are still running: ending through exit() would run
        // the static destructors under their feet.
        std::fflush(nullptr);
        _exit(255);
    }
    thread_end();
    my_zlog_info("程序关闭成功");
    my_log_close();
    i2c_close();
    return 0;
}
