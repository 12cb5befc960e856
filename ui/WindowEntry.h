// How the executable hands its start-up to the window module: one C entry point, looked up
// by name, with what start-up found in the application folder.
#pragma once

extern "C" {

struct VeskproxyWindowStart {
    const char* appFolder;
    const char* startLog; // log lines of start-up, each ended by "\n"
    const char* refusal;  // why the program cannot start (exitCode is not 0), or ""
    int exitCode;
    const char* cacheProblem; // why no cache index could be made, or ""
    int* restart;             // set to 1 by the window when the program is to start anew
};

// The name the executable looks up.
#define VESKPROXY_WINDOW_ENTRY "veskproxy_window_run"
typedef int (*VeskproxyWindowRun)(int argc, char** argv, const VeskproxyWindowStart* start);
}
