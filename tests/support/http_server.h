// A small HTTP/1.1 server on 127.0.0.1 for tests: the settings service and downloads.
//
//   HttpServer server([](const HttpRequest& r) { return HttpResponse{200, "{}"}; });
//   settings.settings_url = server.url("/api/v1/device/config");
//   ... EXPECT_EQ(server.requests().at(0).body, "{\"device_id\":\"RC010100000001\"}");
//
// cpp-httplib underneath; every answer closes its connection ("Connection: close"). A
// response with stall set keeps the connection open without answering until the server
// is destroyed; one with stream set sends a body without length (chunked), the chunks
// stream returns, until it returns "", the client goes away or the server is destroyed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool stall = false;
    std::function<std::string()> stream;
};

inline HttpResponse reply(int status, std::string body)
{
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}
inline HttpResponse redirect_to(const std::string& location)
{
    HttpResponse r = reply(302, "");
    r.headers.emplace_back("Location", location);
    return r;
}
inline HttpResponse stalled()
{
    HttpResponse r;
    r.stall = true;
    return r;
}

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    explicit HttpServer(Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:<port><path>
    std::string url(const std::string& path) const;
    // Every request read so far, in order of arrival.
    std::vector<HttpRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};
