// The end of a safe-stop test's child: the one byte it reported over a pipe (0 when none
// came within 5 s) and how it ended, killed after 5 s more if it did not end by itself.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/poll.h"

struct ChildEnd {
    char report = 0;
    bool ended = false;  // by itself, not by the kill
    int status = 0;
};

// `fd` is the pipe's read end; it is closed.
inline ChildEnd end_of_child(int fd, pid_t child)
{
    ChildEnd e;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1 && read(fd, &e.report, 1) != 1)
        e.report = 0;
    close(fd);
    e.ended = poll_until([&] { return waitpid(child, &e.status, WNOHANG) == child; }, std::chrono::seconds(5));
    if (!e.ended) {
        kill(child, SIGKILL);
        waitpid(child, &e.status, 0);
    }
    return e;
}
