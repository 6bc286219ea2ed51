// The page's own files and the plot library from Debian's libjs-dygraphs: nothing comes
// from the network.
#include <unistd.h>

#include <cstdio>

#include "web_server.h"

#ifndef RCNODE_WEB_SOURCE_DIR
#define RCNODE_WEB_SOURCE_DIR ""
#endif
#ifndef RCNODE_WEB_INSTALL_DIR
#define RCNODE_WEB_INSTALL_DIR ""
#endif

namespace console::web {

namespace {
constexpr const char* kDygraphsDir = "/usr/share/javascript/dygraphs";
}

std::string assets_dir()
{
    for (const std::string& d : {std::string(RCNODE_WEB_INSTALL_DIR), std::string(RCNODE_WEB_SOURCE_DIR)}) {
        if (!d.empty() && access((d + "/index.html").c_str(), R_OK) == 0)
            return d;
    }
    return "";
}

const char* assets_install_dir() { return RCNODE_WEB_INSTALL_DIR; }

void serve_files(HttpServer& http, const Gate& gate, const std::string& assets, bool fleet_start)
{
    // Makes the handler of one fixed file: the path comes from the routes below, not from the
    // request. The gate is held by reference and must outlive the routes, while path and type are
    // copied.
    auto file = [&gate](std::string path, std::string type) {
        return [&gate, path, type](const Request& req, Response& res) {
            if (!gate.allowed(req, res))
                return;
            // The file is opened anew for each request, so a changed one is served without a
            // restart; no-cache makes the browser ask again before it uses its copy.
            std::FILE* f = std::fopen(path.c_str(), "rb");
            if (!f) {
                deny(res, 404, "not installed: " + path);
                return;
            }
            std::string body;
            char buf[16384];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                body.append(buf, n);
            std::fclose(f);
            res.set("Cache-Control", "no-cache");
            res.type = type;
            res.body = std::move(body);
        };
    };
    auto drive = file(assets + "/index.html", "text/html; charset=utf-8");
    auto fleet = file(assets + "/fleet.html", "text/html; charset=utf-8");
    // With fleet_start, "/" gives the fleet page and "/?id=x" the drive page; without it, "/"
    // gives the drive page whatever the query says. An empty "id=" counts as no ID.
    http.route("GET", "/", [=](const Request& req, Response& res) {
        (fleet_start && req.param("id").empty() ? fleet : drive)(req, res);
    });
    http.route("GET", "/app.js", file(assets + "/app.js", "text/javascript; charset=utf-8"));
    http.route("GET", "/topview.js", file(assets + "/topview.js", "text/javascript; charset=utf-8"));
    http.route("GET", "/style.css", file(assets + "/style.css", "text/css; charset=utf-8"));
    http.route("GET", "/fleet", file(assets + "/fleet.html", "text/html; charset=utf-8"));
    http.route("GET", "/fleet.js", file(assets + "/fleet.js", "text/javascript; charset=utf-8"));
    http.route("GET", "/dygraphs/dygraph.min.js",
             file(std::string(kDygraphsDir) + "/dygraph.min.js", "text/javascript; charset=utf-8"));
    http.route("GET", "/dygraphs/dygraph.min.css", file(std::string(kDygraphsDir) + "/dygraph.min.css", "text/css"));
}

}  // namespace console::web
