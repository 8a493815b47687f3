// Runs the built launcher as a user would: in a working directory of its
// own, on the display in $DISPLAY, answering its boxes with real key presses
// (xdotool), and collects what it did.
#ifndef LAUNCHER_TESTS_LAUNCHERRUN_H
#define LAUNCHER_TESTS_LAUNCHERRUN_H

#include <functional>
#include <string>
#include <vector>

struct BoxAnswer
{
    std::string title; // window title of the box ("" = any window of the process)
    std::string keys;  // xdotool key names, e.g. "Return" (Yes/OK) or "alt+n" (No);
                       // none: `then` runs while the box is open, e.g. to end the launcher
    std::function<void()> then = {}; // run once the box is gone, e.g. to break the server
};

struct LauncherResult
{
    int exitStatus = -1000;        // the process's exit code (255 for exit(-1))
    bool timedOut = false;         // killed after the time limit
    std::string stderrText;
    std::vector<std::string> boxesAnswered;     // titles of the expected boxes, as they appeared
    std::vector<std::string> unexpectedWindows; // titles of any other window that showed
    bool windowSeen = false;       // a window titled like the progress window showed
    std::string screenshotBeforeAnswer; // PNG of the screen when the first box showed
    double seconds = 0;            // from the start to the end of the process
};

struct LauncherOptions
{
    std::string binary = LAUNCHER_BINARY;
    std::vector<std::string> args;        // after argv[0]
    std::vector<std::string> env;         // extra "NAME=value"
    std::vector<BoxAnswer> answers;       // boxes expected, in order
    std::string progressTitle = "Update..."; // title to watch for
    std::string screenshot;               // where to save screenshotBeforeAnswer
    int timeoutMs = 60000;
    // Called with the launcher's process id once it runs, on the caller's
    // thread; e.g. to end it at a chosen moment.
    std::function<void(int pid)> started = {};
};

// Runs the launcher binary in `workDir` and waits for it to end.
LauncherResult RunLauncher(const std::string& workDir, const LauncherOptions& options);

#endif
