#include "sensors/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "platform/backend.h"

char ip_address[16] = "";

void ipaddr_walk(const struct ifaddrs* list)
{
    // Every interface counts, loopback and down ones included: the last IPv4 wins.
    for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET) {
            const auto* sa = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
            inet_ntop(AF_INET, &sa->sin_addr, ip_address, sizeof ip_address);
        }
    }
    my_zlog_debug("ip:%s", ip_address);
}

namespace {

// The simulated board's interface list: one interface holding the address on the file's
// first line, so that a test can change the machine's address while the daemon runs.
int ipaddr_from_file(const std::string& path)
{
    char line[64] = "";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f) {
        if (!std::fgets(line, sizeof line, f))
            line[0] = '\0';
        (void)std::fclose(f);  // read only: nothing to lose
    }
    line[std::strcspn(line, "\r\n")] = '\0';
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    if (!f || inet_pton(AF_INET, line, &sa.sin_addr) != 1) {
        my_zlog_error("getifaddrs() error: %s holds no IPv4 address", path.c_str());
        return -1;
    }
    struct ifaddrs entry {};
    char name[] = "sim0";
    entry.ifa_name = name;
    entry.ifa_addr = reinterpret_cast<struct sockaddr*>(&sa);
    ipaddr_walk(&entry);
    return 0;
}

}  // namespace

int ipaddr()
{
    const Settings& s = settings();
    if (s.backend == platform::Backend::Sim && !s.sim.ip_file.empty())
        return ipaddr_from_file(s.sim.ip_file);
    struct ifaddrs* ifap = nullptr;
    if (getifaddrs(&ifap) == -1) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    ipaddr_walk(ifap);
    freeifaddrs(ifap);
    return 0;
}
