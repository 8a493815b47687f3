/*
 * Drops three exact warning texts and passes all other calls to the logger it wraps, which still
 * does the writing.
 */
#include "patch/run/SettingsWarningFilter.h"

#include <Ice/Initialize.h>

SettingsWarningFilter::SettingsWarningFilter(const Ice::LoggerPtr& next)
    : m_next(next)
{
}

void SettingsWarningFilter::Install()
{
    const Ice::LoggerPtr current = Ice::getProcessLogger();
    // The cast succeeds when the process logger is already a filter, so a second call does not
    // stack another one in front of it.
    if (!IceUtil::Handle<SettingsWarningFilter>::dynamicCast(current))
        Ice::setProcessLogger(new SettingsWarningFilter(current));
}

void SettingsWarningFilter::print(const std::string& message)
{
    m_next->print(message);
}

void SettingsWarningFilter::trace(const std::string& category, const std::string& message)
{
    m_next->trace(category, message);
}

void SettingsWarningFilter::warning(const std::string& message)
{
    // The whole text has to match, quote marks included; the same setting named in a longer
    // message still gets through.
    if (message == "unknown property: `IcePatch2.Thorough'" || message == "unknown property: `IcePatch2.Remove'" ||
        message == "unknown property: `IcePatch2Client.Proxy.Locator'")
        return;
    m_next->warning(message);
}

void SettingsWarningFilter::error(const std::string& message)
{
    m_next->error(message);
}

std::string SettingsWarningFilter::getPrefix()
{
    return m_next->getPrefix();
}

Ice::LoggerPtr SettingsWarningFilter::cloneWithPrefix(const std::string& prefix)
{
    // The clone is wrapped too, or the three warnings would come back through a logger made with a
    // prefix.
    return new SettingsWarningFilter(m_next->cloneWithPrefix(prefix));
}
