/*
 * Starts the launcher in a child process and polls it until it ends or runs out of time, looking
 * for windows with xdotool between polls. Start forks and executes the binary with stderr sent to
 * a scratch file; RunLauncher then takes the expected boxes strictly in order through FindWindow
 * and PressUntilGone. Once they are used up, a window other than the progress window is recorded
 * and dismissed. The progress window is looked for throughout, even while keys are being pressed.
 */
#include "support/LauncherRun.h"

#include "support/ScreenGrab.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// First line of a command's output ("" when it printed nothing).
std::string FirstLine(const std::string& command)
{
    std::string line;
    if (std::FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, pipe))
            line = buffer;
        pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::string Quoted(const std::string& text)
{
    // A single quote cannot stand inside single quotes, so the text is closed, the quote escaped
    // and the text reopened: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : text)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string RegexEscaped(const std::string& text)
{
    // xdotool reads the name as a regular expression: unescaped, the dots in "Update..." would
    // match any character.
    std::string escaped;
    for (char c : text)
    {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// A visible window of `pid` with exactly `title` (any title when empty).
std::string FindWindow(pid_t pid, const std::string& title)
{
    // A titled search goes by name alone; `pid` narrows it only when the title is empty. The
    // anchors keep out longer titles that contain this one.
    const std::string query = title.empty()
                                  ? "xdotool search --onlyvisible --pid " + std::to_string(pid)
                                  : "xdotool search --onlyvisible --name " + Quoted("^" + RegexEscaped(title) + "$");
    return FirstLine(query + " 2>/dev/null");
}

// Keys go to a box that may not take input yet: press again until it is gone.
void PressUntilGone(pid_t pid, const std::string& title, const std::string& window, const std::string& keys,
                    const std::function<void()>& meanwhile)
{
    // Up to five presses, each followed by about a second of polling; after the last it returns
    // even if the window is still there.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        std::system(("xdotool windowfocus --sync " + window + " key --clearmodifiers " + keys + " >/dev/null 2>&1")
                        .c_str());
        for (int waited = 0; waited < 1000; waited += 50)
        {
            meanwhile();
            if (FindWindow(pid, title) != window)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

pid_t Start(const std::string& workDir, const LauncherOptions& options, const std::string& stderrFile)
{
    std::vector<std::string> storage{options.binary};
    storage.insert(storage.end(), options.args.begin(), options.args.end());

    const pid_t pid = fork();
    if (pid != 0)
        return pid;

    // The child leaves with _exit so that it neither flushes stdio buffers nor runs exit handlers
    // copied from the parent. Status 126 means the directory could not be entered, 127 that the
    // exec failed.
    if (chdir(workDir.c_str()) != 0)
        _exit(126);
    // putenv keeps the pointer itself, so the strings must last until the exec.
    for (const std::string& assignment : options.env)
        putenv(const_cast<char*>(assignment.c_str()));
    const int null = open("/dev/null", O_RDWR);
    const int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}
} // namespace

LauncherResult RunLauncher(const std::string& workDir, const LauncherOptions& options)
{
    TempDir scratch;
    const std::string stderrFile = scratch / "stderr";
    LauncherResult result;

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = Start(workDir, options, stderrFile);
    if (options.started)
        options.started(pid);
    // The limit starts after the `started` callback, whereas `seconds` counts from before the
    // fork.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    size_t nextAnswer = 0;
    int status = 0;
    // Stops searching after the first sighting. An empty progressTitle turns it off, since
    // FindWindow would take it for any window.
    const auto lookForProgressWindow = [&] {
        if (!result.windowSeen && !options.progressTitle.empty() && !FindWindow(pid, options.progressTitle).empty())
            result.windowSeen = true;
    };
    for (;;)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            // SIGKILL cannot be caught, so the blocking wait can follow at once and fill `status`;
            // a run killed here reports 128 + 9 = 137.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }

        lookForProgressWindow();

        // Until the last expected box has been answered, other windows are left alone, and waiting
        // for a box that never shows lasts until the process ends or the limit passes.
        if (nextAnswer == options.answers.size())
        {
            // Any other window than the progress window is a box nobody expected.
            const std::string window = FindWindow(pid, "");
            const std::string title = window.empty() ? "" : FirstLine("xdotool getwindowname " + window + " 2>/dev/null");
            // A window that closed between the search and the name lookup
            // (the progress window at the end) is no box.
            const bool gone = !window.empty() && title.empty() && FindWindow(pid, "") != window;
            if (!window.empty() && !gone && title != options.progressTitle)
            {
                // Dismissing the box lets the run go on; if it survives the presses, the next pass
                // can record it again.
                result.unexpectedWindows.push_back(title);
                PressUntilGone(pid, "", window, "Return", lookForProgressWindow);
            }
        }
        else
        {
            const BoxAnswer& answer = options.answers[nextAnswer];
            const std::string window = FindWindow(pid, answer.title);
            if (!window.empty())
            {
                // Let the box finish drawing before a picture or a key press.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (nextAnswer == 0 && !options.screenshot.empty() && SaveScreen(options.screenshot))
                    result.screenshotBeforeAnswer = options.screenshot;
                // Read while the box is still open; with an empty expected title this is what
                // tells which box it was.
                result.boxesAnswered.push_back(FirstLine("xdotool getwindowname " + window + " 2>/dev/null"));
                // Without keys nothing waits for the box to close: if `then` does not bring that
                // about, the next pass can find it again, as the next answer or as an unexpected
                // window.
                if (answer.keys.empty())
                {
                    if (answer.then)
                        answer.then();
                }
                else
                {
                    PressUntilGone(pid, answer.title, window, answer.keys, lookForProgressWindow);
                    if (answer.then)
                        answer.then();
                }
                ++nextAnswer;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitStatus = 128 + WTERMSIG(status);
    result.stderrText = ReadFile(stderrFile);
    return result;
}
