// The board's IPv4 address, from the interface list.
#pragma once

struct ifaddrs;

// Dotted-decimal IPv4 address; empty until one was found.
extern char ip_address[16];

// Reads the system's interface list into ip_address: 0, or -1 when the list cannot
// be obtained (ip_address unchanged).
int ipaddr();
// The walk of ipaddr over a given list: the last IPv4 entry wins, no interface is
// skipped; logs "ip:%s" with the result.
void ipaddr_walk(const struct ifaddrs* list);
