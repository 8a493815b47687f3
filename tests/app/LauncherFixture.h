// The real binary in a working directory of its own, with a start.xml that
// names the sample application, and what the application recorded.
#ifndef LAUNCHER_TESTS_APP_LAUNCHERFIXTURE_H
#define LAUNCHER_TESTS_APP_LAUNCHERFIXTURE_H

#include "support/LauncherRun.h"
#include "support/SampleAppRecord.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

inline const int kFailedStartup = 255; // exit(-1)

// Records what the update script saw when it ran: where it ran and whether
// the progress window was still on screen.
inline const char* const kRecordingScript =
    "#!/bin/sh\n"
    "if xdotool search --onlyvisible --name '^Update\\.\\.\\.$' >/dev/null 2>&1; then w=visible; else w=hidden; fi\n"
    "printf 'cwd=%s\\nwindow=%s\\n' \"$(pwd -P)\" \"$w\" > script.out.tmp && mv script.out.tmp script.out\n";

class LauncherTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The launched application outlives the launcher by design; not the test.
        for (const std::string& record : m_records)
        {
            // Only the sample application: its pid may have gone to another
            // process since.
            SampleAppRecord app;
            if (app.Load(record, 0) && ProcessAlive(app.pid) &&
                ReadFile("/proc/" + std::to_string(app.pid) + "/cmdline").rfind(SAMPLE_APP_BINARY, 0) == 0)
                kill(static_cast<pid_t>(app.pid), SIGKILL);
        }
    }

    // start.xml naming `server` (none when empty) and the sample application.
    void WriteStartXml(const std::string& server, const std::string& arguments = "")
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<start>\n";
        if (!server.empty())
            xml += "  <server>" + server + "</server>\n";
        xml += "  <start_prog>" + std::string(SAMPLE_APP_BINARY) + arguments + "</start_prog>\n</start>\n";
        m_work.Write("start.xml", xml);
    }

    LauncherOptions Options(std::vector<BoxAnswer> answers = {})
    {
        const std::string record = m_work / "app.record";
        m_records.push_back(record);
        LauncherOptions options;
        options.env = {"SAMPLE_APP_RECORD=" + record, "LANG=C.UTF-8", "LC_ALL="};
        options.answers = std::move(answers);
        return options;
    }

    SampleAppRecord LaunchedApp()
    {
        SampleAppRecord app;
        EXPECT_TRUE(app.Load(m_work / "app.record")) << "the application was not launched";
        return app;
    }

    // Waits for the update script's record, which it writes at idle priority.
    std::string ScriptOutput(int timeoutMs = 10000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 50)
        {
            if (FileExists(m_work / "script.out"))
                return ReadFile(m_work / "script.out");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::string();
    }

    // Lines of scripts.log (see VersionScript()) once `count` are there (scripts
    // run at idle priority), or what is there after `timeoutMs`.
    std::vector<std::string> ScriptRuns(size_t count, int timeoutMs = 10000)
    {
        std::vector<std::string> lines;
        for (int waited = 0;; waited += 50)
        {
            lines.clear();
            std::istringstream in(ReadFile(m_work / "scripts.log"));
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() >= count || waited >= timeoutMs)
                return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // An update script that appends the version's name to scripts.log in the
    // working directory.
    static std::string VersionScript(const std::string& version)
    {
        return "#!/bin/sh\necho " + version + " >> scripts.log\n";
    }

    static BoxAnswer Yes() { return {"Update", "Return"}; }
    static BoxAnswer No() { return {"Update", "alt+n"}; }

    TempDir m_work;
    std::vector<std::string> m_records;
};

#endif
