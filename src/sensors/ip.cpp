#include "sensors/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "common/log.h"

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

int ipaddr()
{
    struct ifaddrs* ifap = nullptr;
    if (getifaddrs(&ifap) == -1) {
        my_zlog_error("getifaddrs() error");
        return -1;
    }
    ipaddr_walk(ifap);
    freeifaddrs(ifap);
    return 0;
}
