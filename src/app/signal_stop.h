// Every signal that would end the process from outside (SIGTERM, SIGINT, SIGHUP, SIGQUIT,
// SIGUSR1/2, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR, SIGXCPU, SIGIO, SIGSTKFLT and the
// real-time signals) ends the daemon with its outputs at rest: hardware PWM keeps its last
// pulse after the process is gone, so a plain kill would leave a machine driving. SIGPIPE
// and SIGXFSZ are ignored (the write fails instead), and so are SIGTSTP, SIGTTIN and SIGTTOU:
// a stopped daemon would hold its outputs as they are.
#pragma once

// Installs the handlers and starts the thread that carries out the stop: the active
// model's stop function once, a notice in the log, the log closed, exit status 0.
// 0, or -1 when the thread or the pipe cannot be had (the signals then keep their
// default action).
int signal_stop_start();
