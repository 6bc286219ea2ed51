// rcnode-settings-service: the remote settings service for a machine on the simulated
// board. It answers the daemon's POST {"device_id":"<ID>"} with
//   {"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.1,...}}
// taking the values from a settings file read again for every request, so an edit
// counts from the daemon's next start. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char* kPath = "/api/v1/device/config";
constexpr std::size_t kMaxRequest = 64 * 1024;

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
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool parse_number(const std::string& text, double& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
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
        ++number;
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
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

std::string answer_json(const std::optional<Values>& v, const std::string& error)
{
    Json root(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(root.get(), "errCode", v ? 0 : 1);
    cJSON_AddStringToObject(root.get(), "errMsg", v ? "ok" : error.c_str());
    cJSON* data = cJSON_AddObjectToObject(root.get(), "data");
    if (v) {
        cJSON_AddBoolToObject(data, "enable_buzzer", v->enable_buzzer);
        if (!v->force_version.empty())
            cJSON_AddStringToObject(data, "force_version", v->force_version.c_str());
        cJSON_AddNumberToObject(data, "warn_voltage", v->warn_voltage);
        cJSON_AddNumberToObject(data, "err_voltage", v->err_voltage);
        cJSON_AddNumberToObject(data, "shot_speed", v->shot_speed);
    }
    std::unique_ptr<char, decltype(&std::free)> text(cJSON_PrintUnformatted(root.get()), std::free);
    return text ? text.get() : "{}";
}

bool send_all(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void reply(int fd, int status, const char* reason, const std::string& body)
{
    std::ostringstream os;
    os << "HTTP/1.1 " << status << " " << reason
       << "\r\nContent-Type: application/json\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
       << body;
    send_all(fd, os.str());
}

// Reads one request: the head, then as many body bytes as Content-Length says.
bool read_request(int fd, std::string& head, std::string& body)
{
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                head = data.substr(0, head_end);
                std::string lower = head;
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
                    length = std::strtoul(lower.c_str() + p + 17, nullptr, 10);
                if (length > kMaxRequest)
                    return false;
            }
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
            body = data.substr(head_end + 4, length);
            return true;
        }
        if (data.size() > kMaxRequest)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

void serve(int fd, const std::string& settings_path)
{
    std::string head, body;
    if (!read_request(fd, head, body)) {
        reply(fd, 400, "Bad Request", R"({"errCode":400,"errMsg":"incomplete or oversized request"})");
        return;
    }
    const std::string request_line = head.substr(0, head.find("\r\n"));
    std::istringstream rl(request_line);
    std::string method, target;
    rl >> method >> target;
    if (target != kPath) {
        std::printf("settings: %s: not found\n", request_line.c_str());
        reply(fd, 404, "Not Found", R"({"errCode":404,"errMsg":"not found"})");
        return;
    }
    if (method != "POST") {
        reply(fd, 405, "Method Not Allowed", R"({"errCode":405,"errMsg":"POST only"})");
        return;
    }
    std::string device_id = "(none)";
    Json req(cJSON_Parse(body.c_str()), cJSON_Delete);
    if (cJSON* id = cJSON_GetObjectItem(req.get(), "device_id"); cJSON_IsString(id))
        device_id = id->valuestring;
    for (char& ch : device_id)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    std::string error;
    const std::optional<Values> values = read_settings(settings_path, error);
    const std::string answer = answer_json(values, error);
    if (!values)
        std::fprintf(stderr, "settings: %s\n", error.c_str());
    std::printf("settings: device %s -> %s\n", device_id.c_str(), answer.c_str());
    reply(fd, 200, "OK", answer);
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    long port = 0;
    std::string port_file, settings_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((arg == "--port" || arg == "--port-file" || arg == "--settings") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--port") {
                char* end = nullptr;
                port = std::strtol(value.c_str(), &end, 10);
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
    if (!read_settings(settings_path, error)) {
        std::fprintf(stderr, "rcnode-settings-service: %s\n", error.c_str());
        return 65;
    }

    std::signal(SIGPIPE, SIG_IGN);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
        std::fprintf(stderr, "rcnode-settings-service: cannot listen on 127.0.0.1:%ld: %s\n", port,
                     std::strerror(errno));
        return 69;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int taken = ntohs(a.sin_port);
    if (!port_file.empty()) {
        // Written whole and renamed, so a reader never sees half a number.
        const std::string tmp = port_file + ".tmp";
        std::ofstream(tmp) << taken << "\n";
        if (std::rename(tmp.c_str(), port_file.c_str()) != 0) {
            std::fprintf(stderr, "rcnode-settings-service: cannot write %s: %s\n", port_file.c_str(),
                         std::strerror(errno));
            return 73;
        }
    }
    std::printf("settings: listening on http://127.0.0.1:%d%s\n", taken, kPath);
    for (;;) {
        int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::fprintf(stderr, "rcnode-settings-service: accept: %s\n", std::strerror(errno));
            return 70;
        }
        // A client that stops sending cannot hold the service.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        serve(c, settings_path);
        close(c);
    }
}
