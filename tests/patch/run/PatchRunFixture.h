// Whole patch runs without a window: a PatchProgress that records what it
// is told and answers the update question as the test says.
#ifndef LAUNCHER_TESTS_PATCHRUNFIXTURE_H
#define LAUNCHER_TESTS_PATCHRUNFIXTURE_H

#include "patch/run/PatchProgress.h"
#include "patch/run/PatchRun.h"
#include "support/TempDir.h"

#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

class RecordingProgress : public PatchProgress
{
public:
    // The user's answer to the question, and what happens while it is asked.
    bool agree = false;
    std::function<void()> whileAsked;
    // After this many download callbacks since the consent, answer "stop".
    int stopAfter = -1;
    // Answer "stop" when the last file has arrived, at its end.
    bool stopAtLastEnd = false;

    int questions = 0;
    int downloadCalls = 0;
    bool completed = false;
    long long lastUpdated = 0;
    long long lastTotal = 0;

    bool ShowCalculating() override { return true; }
    bool ShowCurrentFile(const std::string&) override { return true; }
    bool ShowReady() override { return true; }
    bool ShowFileListStart() override { return true; }
    bool ShowFileListProgress(int) override { return true; }
    bool OnPatchStart(const std::string&, long long, long long updated, long long total) override
    {
        if (!m_agreed)
        {
            ++questions;
            if (whileAsked)
                whileAsked();
            m_agreed = agree;
            if (!agree)
                return false;
        }
        return Download(updated, total);
    }
    bool OnPatchProgress(long long, long long, long long updated, long long total) override
    {
        return Download(updated, total);
    }
    bool OnPatchEnd() override
    {
        return Download(lastUpdated, lastTotal) && !(stopAtLastEnd && lastUpdated == lastTotal);
    }
    void ShowCompleted() override { completed = true; }

private:
    bool Download(long long updated, long long total)
    {
        lastUpdated = updated;
        lastTotal = total;
        ++downloadCalls;
        return stopAfter < 0 || downloadCalls <= stopAfter;
    }

    bool m_agreed = false;
};

class PatchRunFixture : public ::testing::Test
{
protected:
    void TearDown() override { Close(); }

    std::string DataDir() const { return m_work / "update"; }

    // One run against `proxy`, with the launcher's client defaults and
    // `extra` properties.
    PatchRun::Result Run(const std::string& proxy, const std::map<std::string, std::string>& extra = {})
    {
        Close();
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("IcePatch2Client.Proxy", proxy);
        init.properties->setProperty("IcePatch2Client.Directory", DataDir());
        for (const auto& [name, value] : extra)
            init.properties->setProperty(name, value);
        PatchSettings::ApplyClientDefaults(init.properties);
        m_communicator = Ice::initialize(init);
        m_run.reset(new PatchRun(m_communicator, m_progress));
        const PatchRun::Result result = m_run->Run();
        return result;
    }

    // Starts the update script of the last run as the launcher does after
    // it. The start raises the caller's priority as far as it may (-20 as
    // root) before it lets the script go: a child of the test makes it, so
    // that the test process keeps its own. Ice's threads end first, so that
    // the child of this process has the only thread.
    UpdateScriptCheck::Result StartScriptInChild()
    {
        m_communicator->destroy();
        const pid_t child = fork();
        if (child == 0)
            _exit(static_cast<int>(m_run->StartUpdateScript()));
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            throw std::runtime_error("the child that starts the script did not end normally");
        return static_cast<UpdateScriptCheck::Result>(WEXITSTATUS(status));
    }

    // Whether `path` appears within `timeoutMs` (what a started script
    // writes).
    static bool WaitForFile(const std::string& path, int timeoutMs)
    {
        for (int waited = 0; waited <= timeoutMs; waited += 20)
        {
            if (FileExists(path))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The line a failed run writes to stderr: its cause, then which launcher
    // and which server.
    std::string FailureLine(const PatchRun::Result& result) const
    {
        return "Update failed: " + result.detail + " [launcher " LAUNCHER_VERSION ", patch server " +
               m_run->Settings().proxy + "]\n";
    }

    void Close()
    {
        m_run.reset();
        if (m_communicator)
            m_communicator->destroy();
        m_communicator = nullptr;
    }

    TempDir m_work;
    RecordingProgress m_progress;
    Ice::CommunicatorPtr m_communicator;
    std::unique_ptr<PatchRun> m_run;
};

#endif
