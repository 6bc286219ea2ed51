// Who may call the dashboard.
#include <algorithm>
#include <string>

#include "common/json.h"
#include "web_server.h"

namespace console::web {

namespace {
// allowed() both reads and sets the cookie under this name.
constexpr const char* kTokenCookie = "rcnode_token";
}

bool same_secret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // The differences of all bytes are gathered before the answer, so the time taken does not tell
    // how many leading characters were right. Only a different length returns early.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string cookie(const std::string& header, const std::string& name)
{
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string part = header.substr(at, end - at);
        // Browsers put a blank after each semicolon: "a=1; rcnode_token=x" gives " rcnode_token=x"
        // as its second part.
        part.erase(0, part.find_first_not_of(' '));
        // The "=" is part of the match, so a cookie whose name merely begins the same is passed
        // over. The first match wins.
        if (part.rfind(name + "=", 0) == 0)
            return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

void deny(Response& res, int status, const std::string& why)
{
    // Built with cJSON so that quotes in why, which may repeat the caller's input, are escaped.
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "error", why.c_str());
    res.status = status;
    res.type = "application/json";
    res.body = print(o.get());
}

namespace {

// The query without its token parameter.
std::string without_token(const std::string& query)
{
    std::string out;
    size_t at = 0;
    while (at <= query.size() && !query.empty()) {
        size_t amp = query.find('&', at);
        const std::string part = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        // "token=abc&id=7" becomes "id=7", while "tokens=1" stays. Empty parts are dropped, so no
        // doubled or trailing & is left.
        if (!part.empty() && part.rfind("token=", 0) != 0 && part != "token")
            out += (out.empty() ? "" : "&") + part;
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    return out;
}

}  // namespace

bool Gate::allowed(const Request& req, Response& res) const
{
    if (loopback_) {
        // The port is cut off: "[::1]:8080" becomes "::1". A bracket that is never closed gives an
        // empty host, which is refused.
        std::string host = req.header("host");
        if (!host.empty() && host.front() == '[')
            host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
        else if (size_t colon = host.rfind(':'); colon != std::string::npos)
            host = host.substr(0, colon);
        if (!host_is_loopback(host)) {
            deny(res, 403, "this dashboard answers only at a loopback address");
            return false;
        }
    }
    const std::string query = req.param("token");
    const std::string auth = req.header("authorization");
    // The query's token goes before the Bearer header, and that before the cookie. Only the chosen
    // one is compared, so a wrong token in the address fails even with a good cookie.
    std::string given = cookie(req.header("cookie"), kTokenCookie);
    if (!query.empty())
        given = query;
    else if (auth.rfind("Bearer ", 0) == 0)
        given = auth.substr(7);
    if (!same_secret(given, token_)) {
        deny(res, 401, "this dashboard needs its token: open the address it printed at its start");
        return false;
    }
    // Only a GET is redirected: browsers repeat a POST answered with 302 as a GET without its
    // body.
    if (!query.empty() && req.method == "GET") {
        // The page's own requests then carry it without help, out of its scripts' reach and
        // of other sites'; the address bar, its history and bookmarks keep no token.
        const std::string rest = without_token(req.query);
        res.status = 302;
        res.type = "text/plain";
        // A path of slashes alone has no other character to find; min() then takes its whole
        // length and "/" is left.
        res.body = "";
        // One leading slash: "//host" would send the page to another site.
        const std::string path = "/" + req.path.substr(std::min(req.path.find_first_not_of('/'), req.path.size()));
        // "/?token=abc&id=7" is sent on to "/?id=7".
        res.set("Location", path + (rest.empty() ? "" : "?" + rest));
        res.set("Set-Cookie", std::string(kTokenCookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        // This answer carries the token in its cookie header, so no cache may keep it.
        res.set("Cache-Control", "no-store");
        return false;
    }
    return true;
}

}  // namespace console::web
