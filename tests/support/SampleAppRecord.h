// What the sample application wrote about itself. It is started with
// SAMPLE_APP_RECORD naming the file to write and, optionally,
// SAMPLE_APP_MODE=ignore-quit to ignore the quit request and
// SAMPLE_APP_LIFETIME=<seconds> (default 60) before it ends by itself.
//
// Record file, one "key=value" line each: "pid=<n>", "cwd=<dir>", one
// "arg=<text>" per argument after argv[0], then on its end "ended=quit"
// (quit request honoured) or "ended=timeout".
#ifndef LAUNCHER_TESTS_SAMPLEAPPRECORD_H
#define LAUNCHER_TESTS_SAMPLEAPPRECORD_H

#include <string>
#include <vector>

struct SampleAppRecord
{
    long pid = 0;
    std::string cwd;
    std::vector<std::string> args;
    std::string ended; // "" while it runs

    // Reads the record; waits up to `timeoutMs` for it to appear with a pid.
    // false when it never did.
    bool Load(const std::string& recordFile, int timeoutMs = 5000);
};

// True while process `pid` exists and has not ended (a zombie counts as ended).
bool ProcessAlive(long pid);

#endif
