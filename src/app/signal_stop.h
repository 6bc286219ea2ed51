// SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 end the daemon with its outputs at
// rest: hardware PWM keeps its last pulse after the process is gone, so a plain kill would
// leave a machine driving. SIGXFSZ is ignored.
#pragma once

// Installs the handlers and starts the thread that carries out the stop: the active
// model's stop function once, a notice in the log, the log closed, exit status 0.
// 0, or -1 when the thread or the pipe cannot be had (the signals then keep their
// default action).
int signal_stop_start();
