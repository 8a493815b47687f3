// A call of the layer run on a thread of its own, so that a row can give up
// on a call that does not return within its bound, say so, free what holds
// it up, and still see it return.
#ifndef LAUNCHER_TESTS_WINDOWS_TIMEDCALL_H
#define LAUNCHER_TESTS_WINDOWS_TIMEDCALL_H

#include "ProbeSupport.h"

#include <functional>

namespace probe
{

class TimedCall
{
public:
    // Starts `call` at once.
    explicit TimedCall(std::function<void()> call);
    // Waits for the call to return, however long that takes.
    ~TimedCall();
    TimedCall(const TimedCall&) = delete;
    TimedCall& operator=(const TimedCall&) = delete;

    bool Started() const { return m_thread != NULL; }
    // Waits up to `timeoutMs` for the call to return; true when it has.
    bool Wait(DWORD timeoutMs) const;
    // How long the call took; valid once Wait answered true.
    double TookMs() const { return m_end - m_start; }

private:
    static DWORD WINAPI Run(LPVOID self);

    std::function<void()> m_call;
    double m_start;
    double m_end = 0;
    HANDLE m_thread = NULL;
};

} // namespace probe

#endif
