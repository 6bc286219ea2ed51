// rcnode-settings-service: the remote settings service for a machine on the simulated
// board. It answers the daemon's POST {"device_id":"<ID>"} with
//   {"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.1,...}}
// taking the values from a settings file read again for every request, so an edit
// counts from the daemon's next start. Loopback only; HTTP by cpp-httplib.

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <httplib.h>
#include <memory>
#include <optional>
#include <string>

namespace {

// Answers configuration requests over HTTP, with main as the setup and answer as the path of every
// routed request. main parses the options, checks the settings file once, binds the port,
// publishes its number and then blocks in the server loop. For each request answer checks target
// and method, has read_settings build a fresh Values or an error text, and passes both to
// answer_json for the reply. Nothing is cached between requests; the handlers share only the
// settings path, which stays unchanged once the options are parsed.
constexpr const char* kPath = "/api/v1/device/config";
constexpr std::size_t kMaxRequest = 64 * 1024;

// The initializers are the defaults. read_settings starts from a new Values on each call, so
// deleting a line from the file brings its default back and not the last value read.
struct Values {
    bool enable_buzzer = true;
    double warn_voltage = 11.1;
    double err_voltage = 10.5;
    double shot_speed = 0.7;
    std::string force_version;  // empty: not in the answer
};

constexpr const char* kUsage = "usage: rcnode-settings-service [--port N] [--port-file FILE] [--settings FILE]\n"
                               "  --port N         loopback port to listen on (default 0: any free port)\n"
                               "  --port-file F    write the port taken into F once listening\n"
                               "  --settings F     settings file, read for every request; lines \"name = value\":\n"
                               "                   enable_buzzer (true|false, default true), warn_voltage (volts,\n"
                               "                   11.1), err_voltage (volts, 10.5), shot_speed (0..1, 0.7),\n"
                               "                   force_version (text, none); '#' starts a comment\n";

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    // The string holds at least one non-blank character here, so find_last_not_of cannot return
    // npos. For " a " both searches give 1 and the length is 1 - 1 + 1 = 1.
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool parse_number(const std::string& text, double& out)
{
    char* end = nullptr;
    // strtod sets errno on overflow but never clears it, so an old error would make a good number
    // fail.
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "11.1V" stops at the V and fails. Empty text needs its own
    // test, because strtod then leaves end on the terminator and looks successful.
    return !text.empty() && errno == 0 && *end == '\0';
}

// The values of the file (the defaults for what it leaves out, all of them when it does
// not exist), or nothing with the reason in `error`.
std::optional<Values> read_settings(const std::string& path, std::string& error)
{
    Values v;
    if (path.empty())
        return v;
    std::ifstream in(path);
    if (!in)
        return v;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank lines are skipped, so the number in an error matches the line in an
        // editor.
        ++number;
        // The comment is cut before trimming: "shot_speed = 0.5 # slow" becomes "shot_speed =
        // 0.5". Without a '#', find gives npos and substr keeps the whole line. No value can
        // therefore contain a '#'.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        // Only the first '=' splits, so "force_version = a=b" yields the value "a=b". When a name
        // appears twice, the later line wins.
        const auto eq = line.find('=');
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos) {
            error = where + "expected \"name = value\"";
            return std::nullopt;
        }
        const std::string name = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        double d = 0;
        if (name == "enable_buzzer") {
            if (value != "true" && value != "false") {
                error = where + "enable_buzzer must be true or false, not \"" + value + "\"";
                return std::nullopt;
            }
            v.enable_buzzer = value == "true";
        } else if (name == "force_version") {
            v.force_version = value;
        } else if (name == "warn_voltage" || name == "err_voltage" || name == "shot_speed") {
            if (!parse_number(value, d)) {
                error = where + name + " must be a number, not \"" + value + "\"";
                return std::nullopt;
            }
            (name == "warn_voltage" ? v.warn_voltage : name == "err_voltage" ? v.err_voltage : v.shot_speed) = d;
        } else {
            error = where + "unknown setting \"" + name + "\"";
            return std::nullopt;
        }
    }
    return v;
}

// A missing v means failure: errCode is 1, errMsg carries the reason and data stays an empty
// object, so the three outer keys are there either way.
std::string answer_json(const std::optional<Values>& v, const std::string& error)
{
    Json root(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(root.get(), "errCode", v ? 0 : 1);
    cJSON_AddStringToObject(root.get(), "errMsg", v ? "ok" : error.c_str());
    // data belongs to root and is freed with it; it must not be deleted separately.
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    if (v) {
        cJSON_AddBoolToObject(data, "enable_buzzer", v->enable_buzzer);
        if (!v->force_version.empty())
            cJSON_AddStringToObject(data, "force_version", v->force_version.c_str());
        cJSON_AddNumberToObject(data, "warn_voltage", v->warn_voltage);
        cJSON_AddNumberToObject(data, "err_voltage", v->err_voltage);
        cJSON_AddNumberToObject(data, "shot_speed", v->shot_speed);
    }
    // cJSON allocates the printed text with malloc unless its hooks are replaced, which is why
    // std::free matches. It returns null when printing fails, and the reply is then "{}".
    std::unique_ptr<char, decltype(&std::free)> text(cJSON_PrintUnformatted(root.get()), std::free);
    return text ? text.get() : "{}";
}

// One request: the settings for a POST to kPath, else a JSON error.
void answer(const httplib::Request& req, httplib::Response& res, const std::string& settings_path)
{
    // target is the raw request target including any query, so kPath followed by "?x=1" is not
    // found. This test comes before the method test: a GET elsewhere gets 404, a GET on kPath 405.
    if (req.target != kPath) {
        std::printf("settings: %s %s %s: not found\n", req.method.c_str(), req.target.c_str(), req.version.c_str());
        res.status = 404;
        res.set_content(R"({"errCode":404,"errMsg":"not found"})", "application/json");
        return;
    }
    if (req.method != "POST") {
        res.status = 405;
        res.set_content(R"({"errCode":405,"errMsg":"POST only"})", "application/json");
        return;
    }
    std::string device_id = "(none)";
    // A body that is not JSON parses to null, which the cJSON lookups accept, so the ID stays
    // "(none)" and the settings are still sent. The ID is used for the log only.
    Json body(cJSON_ParseWithLength(req.body.data(), req.body.size()), cJSON_Delete);
    if (cJSON* id = cJSON_GetObjectItem(body.get(), "device_id"); cJSON_IsString(id))
        device_id = id->valuestring;
    // Keeps each request on one log line: an ID with a newline in it is printed with '?' instead.
    // The cast matters where char is signed, since UTF-8 bytes would be negative there and be
    // replaced too.
    for (char& ch : device_id)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    std::string error;
    const std::optional<Values> values = read_settings(settings_path, error);
    const std::string text = answer_json(values, error);
    if (!values)
        std::fprintf(stderr, "settings: %s\n", error.c_str());
    std::printf("settings: device %s -> %s\n", device_id.c_str(), text.c_str());
    // The status is left alone, so a bad settings file still goes out as HTTP 200 and the client
    // has to look at errCode.
    res.set_content(text, "application/json");
}

}  // namespace

int main(int argc, char** argv)
{
    // Line buffering makes each log line appear at once even when stdout is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    long port = 0;
    std::string port_file, settings_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // An option given last without its value fails this test and ends in the error below.
        if ((arg == "--port" || arg == "--port-file" || arg == "--settings") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--port") {
                char* end = nullptr;
                port = std::strtol(value.c_str(), &end, 10);
                // strtol clamps a number too large for long, so the range test catches that as
                // well.
                if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
                    std::fprintf(stderr, "rcnode-settings-service: bad port \"%s\"\n%s", value.c_str(), kUsage);
                    return 64;
                }
            } else {
                (arg == "--port-file" ? port_file : settings_path) = value;
            }
            continue;
        }
        std::fprintf(stderr, "rcnode-settings-service: unknown or incomplete argument \"%s\"\n%s", arg.c_str(), kUsage);
        return 64;
    }
    std::string error;
    // The values are dropped; this call only checks the file. An error stops the start here, while
    // one made by a later edit is reported in the answers and the service keeps running.
    if (!read_settings(settings_path, error)) {
        std::fprintf(stderr, "rcnode-settings-service: %s\n", error.c_str());
        return 65;
    }

    // Writing to a closed connection or pipe would otherwise end the process.
    std::signal(SIGPIPE, SIG_IGN);
    httplib::Server server;
    server.set_keep_alive_max_count(1);  // "Connection: close"
    // A client that stops sending cannot hold the service.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_payload_max_length(kMaxRequest);
    // SO_REUSEADDR only: a port another service holds is refused, not shared (SO_REUSEPORT).
    server.set_socket_options([](int sock) {
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    // The reference to main's local is valid because listen_after_bind blocks inside main. httplib
    // runs handlers on worker threads, so anything shared that is added here needs locking.
    auto handler = [&settings_path](const httplib::Request& req, httplib::Response& res) {
        answer(req, res, settings_path);
    };
    const char* any = ".*";
    // Every path is routed to answer so that it can choose between 404 and 405. An unrouted
    // request would get httplib's empty 404, which the error handler below turns into 400.
    server.Get(any, handler).Post(any, handler).Put(any, handler).Delete(any, handler).Patch(any, handler);
    server.Options(any, handler);
    // What httplib refuses itself (a cut or oversized request) gets the service's own answer.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Also called for the 404 and 405 set in answer; those have a body and pass through
        // unchanged.
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 400;
        res.set_content(R"({"errCode":400,"errMsg":"incomplete or oversized request"})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }));
    errno = 0;
    // Binding is separate from serving, so the port is known and can be published before the loop
    // starts. Both branches yield the port or a value that is not positive.
    const int taken = port == 0
                          ? server.bind_to_any_port("127.0.0.1")
                          : (server.bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
    if (taken <= 0) {
        std::fprintf(stderr, "rcnode-settings-service: cannot listen on 127.0.0.1:%ld: %s\n", port,
                     std::strerror(errno));
        return 69;
    }
    if (!port_file.empty()) {
        // Written whole and renamed, so a reader never sees half a number.
        const std::string tmp = port_file + ".tmp";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename.
        std::ofstream(tmp) << taken << "\n";
        if (std::rename(tmp.c_str(), port_file.c_str()) != 0) {
            std::fprintf(stderr, "rcnode-settings-service: cannot write %s: %s\n", port_file.c_str(),
                         std::strerror(errno));
            return 73;
        }
    }
    std::printf("settings: listening on http://127.0.0.1:%d%s\n", taken, kPath);
    // Blocks while serving. Nothing here stops the server, so a return is treated as a failure.
    server.listen_after_bind();
    std::fprintf(stderr, "rcnode-settings-service: accept: %s\n", std::strerror(errno));
    return 70;
}
