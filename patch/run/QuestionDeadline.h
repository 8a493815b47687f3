// Bounds the time a run spends with the patch server before it can ask the
// player: the version, the file lists, the release manifest. A server that
// trickles its answers (a byte now and then, each within Ice's timeouts)
// would otherwise hold the data directory, and the player's launcher, for
// as long as it likes. Checksumming the local files is the player's disk's
// time, not the server's: it is paused meanwhile.
//
// Threads: the run's thread makes it and calls Pause, Resume and Stop; a
// watch of its own calls `expire` once, when the time is up, unless Stop
// came first; the destructor stops and waits for the watch. m_mutex guards
// every field below it, and `expire` runs under it, so that Stop sees
// whether it came in time.
#ifndef LAUNCHER_PATCH_QUESTIONDEADLINE_H
#define LAUNCHER_PATCH_QUESTIONDEADLINE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class QuestionDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // What a run that ran out of time fails with.
    class Expired : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    QuestionDeadline(std::chrono::milliseconds limit, std::function<void()> expire);
    ~QuestionDeadline();
    QuestionDeadline(const QuestionDeadline&) = delete;
    QuestionDeadline& operator=(const QuestionDeadline&) = delete;

    void Pause();
    void Resume();
    // The player is about to be asked: no expiry from now on. False when
    // the time was up already (`expire` has run).
    bool Stop();

    // When the time is up, pauses so far counted; for waits of the run's
    // own thread, which bound themselves by it.
    Clock::time_point Due() const;
    std::chrono::milliseconds Limit() const { return m_limit; }
    // Why a run that ran out of `limit` failed.
    static std::string Reason(std::chrono::milliseconds limit);

private:
    void Watch();

    const std::chrono::milliseconds m_limit;
    const std::function<void()> m_expire;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Clock::time_point m_due;
    Clock::time_point m_pausedAt;
    bool m_paused = false;
    bool m_stopped = false;
    bool m_expired = false;
    std::thread m_watch; // last: starts once the fields are set
};

#endif
