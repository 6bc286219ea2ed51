// rcnode-console web: the dashboard in a browser, served over HTTP from the console's own
// broker link. The parts without a network are here so that the tests link them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"

namespace console {

struct WebInvocation {
    std::string id;  // --id; empty: the fleet page is the start page
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    std::string token;  // --token (shows in ps), else RCNODE_WEB_TOKEN
    std::string token_file;  // --token-file: read, or written with a new token when missing
    std::string scrape_token_file;  // --scrape-token-file: a second token, for GET /metrics only
    std::string trace;  // --trace FILE
    bool help = false;
};

// True when the words of the command line name the web verb.
bool is_web_command(const std::vector<std::string>& args);
// The web verb's command line (without argv[0]); nothing on a bad one, the reason in error.
std::optional<WebInvocation> parse_web_args(const std::vector<std::string>& args, std::string& error);
std::string web_usage_text();

// 127.0.0.0/8, ::1 and localhost.
bool host_is_loopback(std::string_view host);

// A token goes into an address and a cookie as it is.
constexpr const char* kTokenChars = "a token is letters, digits and -._~ only";
bool token_chars_ok(std::string_view token);

// The token: --token, else RCNODE_WEB_TOKEN, else the token file's, else a new one (written
// to the token file, or to a file of this run only whose path goes to made_file). Nothing
// with the reason in error.
std::optional<std::string> web_token(const WebInvocation& inv, int port, std::string& made_file, std::string& error);
// The token of an existing file that others can neither read nor write.
std::optional<std::string> read_token_file(const std::string& option, const std::string& path, std::string& error);
// The address to print: a wildcard listener gets this machine's own address.
std::string web_address(const std::string& host, int port, const std::string& token);

// A command body of the page: {"drive":{"direction":"forward","magnitude":100}},
// {"pin":{"pin":16,"level":1}} or {"stop":true}. The messages to publish (stop: the
// release messages of the model, maybe none), or nothing with the reason in error.
std::optional<std::vector<std::string>> web_command_messages(std::string_view body, const Model& model,
                                                             std::string& error);

// The telemetry report as the page's JSON: the numbers as numbers (null when not one).
std::string report_json(const Report& r, long long unix_ms);
// The availability message as the page's JSON: state, model, version, since; nothing when
// it is not such a message.
std::optional<std::string> status_json(std::string_view payload);

// Runs the server until SIGINT/SIGTERM/SIGHUP. Without --id the fleet page is the start
// page; root_id finds the ID of a --trace given without --id.
int web_main(const std::vector<std::string>& args, bool (*root_id)(std::string& id, std::string& error));

}  // namespace console
