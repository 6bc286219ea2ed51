// Who may call the dashboard.
#include <string>

#include "common/json.h"
#include "web_server.h"

namespace console::web {

namespace {
constexpr const char* kTokenCookie = "rcnode_token";
}

bool same_secret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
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
        part.erase(0, part.find_first_not_of(' '));
        if (part.rfind(name + "=", 0) == 0)
            return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

void deny(httplib::Response& res, int status, const std::string& why)
{
    JsonPtr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "error", why.c_str());
    res.status = status;
    res.set_content(print(o.get()), "application/json");
}

// Without a token, a site that points its name at 127.0.0.1 cannot call.
bool Gate::allowed(const httplib::Request& req, httplib::Response& res) const
{
    if (!token_.empty()) {
        const std::string query = req.get_param_value("token");
        const std::string auth = req.get_header_value("Authorization");
        std::string given = cookie(req.get_header_value("Cookie"), kTokenCookie);
        if (!query.empty())
            given = query;
        else if (auth.rfind("Bearer ", 0) == 0)
            given = auth.substr(7);
        if (!same_secret(given, token_)) {
            deny(res, 401, "this dashboard needs its token (?token= or Authorization: Bearer)");
            return false;
        }
        // The page's own requests (scripts, the stream) then carry it without help; a
        // page of another site cannot make them carry it.
        if (!query.empty())
            res.set_header("Set-Cookie",
                           std::string(kTokenCookie) + "=" + query + "; Path=/; HttpOnly; SameSite=Strict");
        return true;
    }
    std::string host = req.get_header_value("Host");
    if (!host.empty() && host.front() == '[')
        host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
    else if (size_t colon = host.rfind(':'); colon != std::string::npos)
        host = host.substr(0, colon);
    if (!host_is_loopback(host)) {
        deny(res, 403, "this dashboard answers only at a loopback address");
        return false;
    }
    return true;
}

}  // namespace console::web
