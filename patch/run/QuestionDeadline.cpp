#include "patch/run/QuestionDeadline.h"

#include <utility>

QuestionDeadline::QuestionDeadline(std::chrono::milliseconds limit, std::function<void()> expire)
    : m_limit(limit), m_expire(std::move(expire)), m_due(Clock::now() + limit), m_watch([this] { Watch(); })
{
}

QuestionDeadline::~QuestionDeadline()
{
    Stop();
    m_watch.join();
}

void QuestionDeadline::Pause()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_paused)
    {
        m_paused = true;
        m_pausedAt = Clock::now();
    }
}

void QuestionDeadline::Resume()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_paused)
            return;
        m_paused = false;
        m_due += Clock::now() - m_pausedAt;
    }
    m_changed.notify_all();
}

bool QuestionDeadline::Stop()
{
    bool inTime;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        inTime = !m_expired;
    }
    m_changed.notify_all();
    return inTime;
}

QuestionDeadline::Clock::time_point QuestionDeadline::Due() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paused ? m_due + (Clock::now() - m_pausedAt) : m_due;
}

std::string QuestionDeadline::Reason(std::chrono::milliseconds limit)
{
    return "the patch server took more than " + std::to_string(limit.count() / 1000) +
           " s to say what the update holds";
}

void QuestionDeadline::Watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopped)
    {
        if (m_paused)
            m_changed.wait(lock);
        else if (Clock::now() >= m_due)
        {
            m_expired = true;
            m_expire();
            return;
        }
        else
            m_changed.wait_until(lock, m_due);
    }
}
