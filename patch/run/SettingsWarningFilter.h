// Ice warns about "unknown" properties under its own IcePatch2 prefixes when
// IcePatch2.Thorough or IcePatch2.Remove are set (the client library of
// today reads them under IcePatch2Client.*, but they are this program's own
// settings), and when the patch server's proxy gets a locator of its own
// (IcePatch2Client.Proxy.Locator, a proxy property Ice does not list). This
// logger lets every other message through.
//
// Threads: Ice calls the logger on any of its threads; m_next is fixed
// once made. Install runs before the first communicator is made.
#ifndef LAUNCHER_PATCH_SETTINGSWARNINGFILTER_H
#define LAUNCHER_PATCH_SETTINGSWARNINGFILTER_H

#include <Ice/Logger.h>

class SettingsWarningFilter : public Ice::Logger
{
public:
    explicit SettingsWarningFilter(const Ice::LoggerPtr& next);

    // Makes a filter in front of the process logger, once.
    static void Install();

    void print(const std::string& message) override;
    void trace(const std::string& category, const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    std::string getPrefix() override;
    Ice::LoggerPtr cloneWithPrefix(const std::string& prefix) override;

private:
    const Ice::LoggerPtr m_next;
};

#endif
