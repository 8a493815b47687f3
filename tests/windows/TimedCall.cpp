#include "TimedCall.h"

#include <utility>

namespace probe
{

TimedCall::TimedCall(std::function<void()> call) : m_call(std::move(call)), m_start(NowMs())
{
    m_thread = CreateThread(NULL, 0, Run, this, 0, NULL);
}

TimedCall::~TimedCall()
{
    if (!m_thread)
        return;
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
}

bool TimedCall::Wait(DWORD timeoutMs) const
{
    return m_thread && WaitForSingleObject(m_thread, timeoutMs) == WAIT_OBJECT_0;
}

DWORD WINAPI TimedCall::Run(LPVOID self)
{
    TimedCall* timed = static_cast<TimedCall*>(self);
    timed->m_call();
    // Read by the table once the thread has ended, which orders the two.
    timed->m_end = NowMs();
    return 0;
}

} // namespace probe
