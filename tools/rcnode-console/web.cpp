// The dashboard's command line.
#include "web.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "common/config.h"

namespace console {

namespace {

// Splits "HOST:PORT" ("[::1]:8080" for IPv6).
bool split_listen(const std::string& text, std::string& host, int& port)
{
    // The last colon is the divider, so "[::1]:8080" splits into "[::1]" and "8080". host and port
    // may already be changed when the answer is false.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    // An IPv6 address needs its brackets: in "::1:8080" the port could as well be the address's
    // last group, so a bare host with a colon is refused.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return false;
    const std::string p = text.substr(colon + 1);
    // from_chars stops at the first character that is no digit and would read "80x" as 80, so the
    // digits are checked first. Five digits at most fit an int; 99999 gets this far and fails the
    // range check below.
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) || p.size() > 5)
        return false;
    std::from_chars(p.data(), p.data() + p.size(), port);
    if (port > 65535)
        return false;
    in6_addr a6{};
    in_addr a4{};
    // Nothing is looked up: a host name other than localhost is refused.
    return host == "localhost" || inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

bool host_is_loopback(std::string_view host)
{
    if (host == "localhost" || host == "::1")
        return true;
    in_addr a{};
    // inet_pton needs a closing NUL, which a string_view does not promise.
    std::string h(host);
    return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool is_web_command(const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        // The value after these options is skipped, so that in "--id web send" the verb is send
        // and not web. An option with a value that is missing from this list would have its value
        // taken for the verb.
        if (args[i] == "--id" || args[i] == "--trace" || args[i] == "--listen" || args[i] == "--token" ||
            args[i] == "--token-file" || args[i] == "--scrape-token-file") {
            ++i;
            continue;
        }
        // The first word that is no option decides; any other "--" option is passed over alone.
        if (args[i].rfind("--", 0) != 0)
            return args[i] == "web";
    }
    return false;
}

std::string web_usage_text()
{
    // The default address repeats the initial host and port of WebInvocation; change them
    // together.
    return "usage: rcnode-console [--id ID] web [--listen HOST:PORT] [--token-file FILE]\n"
           "                     [--scrape-token-file FILE] [--trace FILE]\n"
           "  Serves the dashboard (default --listen 127.0.0.1:8080; port 0 takes a free one): the drive\n"
           "  page of --id ID, else the fleet page of every machine on the broker first. Every\n"
           "  request carries its token: RCNODE_WEB_TOKEN, else the first line of --token-file FILE, else\n"
           "  a new one (written to FILE, mode 600, when it is missing). The address printed at the start\n"
           "  holds it once; the page then keeps it in a cookie. --token TOKEN also works but shows in ps.\n"
           "  --scrape-token-file FILE: a second token, good for GET /metrics only (Prometheus).\n"
           "  /fleet lists every machine; /?id=ID drives one. --trace FILE shows the simulated board's\n"
           "  outputs (of --id, else of the machine of the ID file).\n";
}

std::optional<WebInvocation> parse_web_args(const std::vector<std::string>& args, std::string& error)
{
    WebInvocation inv;
    bool verb = false;
    // Returning false ends the reading. Each such return leaves a reason in error, except --help,
    // which sets inv.help instead.
    auto on_option = [&](const std::string& a, const std::string& value) {
        if (a == "--help") {
            inv.help = true;
            return false;
        } else if (a == "--id") {
            if (!id_option(value, inv.id, error))
                return false;
        } else if (a == "--listen") {
            if (!split_listen(value, inv.host, inv.port)) {
                error = "--listen " + printable(value, 60) +
                        ": not HOST:PORT (an IP address or localhost, port 0 to 65535)";
                return false;
            }
        } else if (a == "--token") {
            inv.token = value;
            if (!token_chars_ok(inv.token)) {
                error = "--token: " + std::string(kTokenChars);
                return false;
            }
        } else if (a == "--token-file") {
            inv.token_file = value;
        } else if (a == "--scrape-token-file") {
            inv.scrape_token_file = value;
        } else if (a == "--trace") {
            inv.trace = value;
        }
        return true;
    };
    auto on_word = [&](const std::string& w) {
        // The assignment is also the result: the first "web" is accepted, a second one falls
        // through to the error.
        if (w == "web" && !verb)
            return verb = true;
        error = "web takes no argument: " + printable(w, 40);
        return false;
    };
    // The flag says whether the option takes a value. on_option has no branch for an unknown name,
    // so an option added here needs one there, and its name in is_web_command() if it takes a
    // value.
    const std::vector<LongOption> options{
        {"help", false}, {"id", true}, {"listen", true}, {"token", true}, {"token-file", true}, {"scrape-token-file", true},
        {"trace", true}};
    // --help also ends up here as a failed read, but the caller gets the invocation with help set
    // and not an error.
    if (!read_command_line(
            args, options, on_option, on_word, [] { return false; }, error))
        return inv.help ? std::optional<WebInvocation>(inv) : std::nullopt;
    return inv;
}

}  // namespace console
