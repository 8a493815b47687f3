#include "patch/server/FileFetch.h"

#include "patch/server/ServerLink.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

const Ice::Long FileFetch::kPiece = 256 * 1024;
// As much as the read-ahead keeps coming on a line of 100 Mbit/s and 300 ms.
const Ice::Long FileFetch::kAhead = 8 * 1024 * 1024;

struct FileFetch::State
{
    std::mutex mutex;
    std::condition_variable changed;
    std::map<Ice::Long, Ice::ByteSeq> arrived; // by position
    std::exception_ptr failure;
    bool cancelled = false;
    Ice::Long asked = 0; // the bytes before this are asked for
    Ice::Long taken = 0; // the bytes before this are handed on
};

FileFetch::FileFetch(const std::shared_ptr<ServerLink>& link, const std::string& path, Ice::Long size,
                     Ice::Long largestPiece)
    : m_link(link), m_path(path), m_size(size), m_largestPiece(std::min(largestPiece, kPiece)),
      m_state(std::make_shared<State>())
{
    Ask();
}

FileFetch::~FileFetch()
{
    Cancel();
}

void FileFetch::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->cancelled = true;
        m_state->arrived.clear();
    }
    m_state->changed.notify_all();
}

void FileFetch::Ask()
{
    std::vector<std::pair<Ice::Long, Ice::Int>> pieces;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        while (!m_state->cancelled && !m_state->failure && m_state->asked < m_size &&
               m_state->asked - m_state->taken < kAhead)
        {
            const Ice::Int num = static_cast<Ice::Int>(std::min(m_largestPiece, m_size - m_state->asked));
            pieces.emplace_back(m_state->asked, num);
            m_state->asked += num;
        }
    }
    const std::string path = m_path;
    for (const auto& [pos, num] : pieces)
    {
        const std::shared_ptr<State> state = m_state;
        m_link->Send(
            [path, pos = pos, num = num](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
                return server->begin_getLargeFileCompressed(path, pos, num, done);
            },
            [state, path, pos = pos, num = num](const IcePatch2::FileServerPrx& server,
                                                const Ice::AsyncResultPtr& result) {
                Ice::ByteSeq bytes = server->end_getLargeFileCompressed(result);
                // The server pads what lies past a file's end: a short
                // piece is no answer of a server that has the file.
                if (bytes.size() != static_cast<std::size_t>(num))
                    throw IcePatch2::FileSizeRangeException("the patch server sent a piece of `" + path +
                                                            "' shorter than asked for");
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    if (!state->cancelled)
                        state->arrived[pos].swap(bytes);
                }
                state->changed.notify_all();
            },
            [state](const std::exception_ptr& failure) {
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    if (!state->failure)
                        state->failure = failure;
                }
                state->changed.notify_all();
            },
            ServerLink::Missing::MayBe);
    }
}

bool FileFetch::Next(Ice::ByteSeq& piece)
{
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->changed.wait(lock, [this] {
            return m_state->cancelled || m_state->failure || m_state->taken >= m_size ||
                   m_state->arrived.count(m_state->taken) > 0;
        });
        if (m_state->cancelled)
            throw Cancelled();
        if (m_state->failure)
            std::rethrow_exception(m_state->failure);
        if (m_state->taken >= m_size)
            return false;
        const auto next = m_state->arrived.find(m_state->taken);
        piece.swap(next->second);
        m_state->arrived.erase(next);
        m_state->taken += static_cast<Ice::Long>(piece.size());
    }
    Ask();
    return true;
}
