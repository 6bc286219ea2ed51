// What /proc tells about a process: its descriptors, memory and children, for tests of
// resource bounds; and the length of those tests (RCNODE_SOAK=1 for the long forms that
// scripts/soak.sh runs).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Entries of /proc/<pid>/fd (-1 when the process is gone).
int fd_count(pid_t pid);
// Of those, the sockets (a libmosquitto client holds a socket pair of its own besides
// its connection), and of those the TCP sockets: connections and listeners.
int socket_count(pid_t pid);
int tcp_socket_count(pid_t pid);
// VmRSS in kB (-1 when unknown).
long rss_kb(pid_t pid);
// Processes whose parent is pid and which have ended but not been reaped.
std::vector<pid_t> zombie_children(pid_t pid);

// True when RCNODE_SOAK=1: tests then run their long forms.
bool soak();
// short_form normally, long_form under RCNODE_SOAK=1.
template <class T> T soak_or(T short_form, T long_form) { return soak() ? long_form : short_form; }
