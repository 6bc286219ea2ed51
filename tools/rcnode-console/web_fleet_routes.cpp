// The fleet's answers: the page's list and the Prometheus metrics.
#include "web_server.h"

namespace console::web {

void Server::fleet_routes()
{
    http_.route("GET", "/api/fleet", [this](const Request& req, Response& res) {
        if (!gate_.allowed(req, res))
            return;
        res.set("Cache-Control", "no-store");
        res.body = fleet_.json(monotonic_s());
    });
    // Prometheus sends the scrape token as its authorization; the operator's token works too.
    http_.route("GET", "/metrics", [this](const Request& req, Response& res) {
        const std::string auth = req.header("authorization");
        const bool scraper = !scrape_token_.empty() && auth.rfind("Bearer ", 0) == 0 &&
                             same_secret(auth.substr(7), scrape_token_);
        if (!scraper && !gate_.allowed(req, res))
            return;
        Fleet::Counters c;
        c.sent = commands_sent_.load();
        c.refused = commands_refused_.load();
        c.streams = http_.counters().streams_open;
        res.type = "text/plain; version=0.0.4; charset=utf-8";
        res.body = fleet_.metrics(monotonic_s(), c);
    });
}

}  // namespace console::web
