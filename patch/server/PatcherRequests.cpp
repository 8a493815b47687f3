/*
 * Keeps each waiting callback in a map under a number, and an answer has to take its callback out
 * of the map before it may use it. Open stores the callback and hands back an Answer with the
 * number; the Give methods and Fail go through Claim, which erases the entry under m_mutex, so of
 * two racing handlers one gets the callback and the other null. Close empties the map in one step
 * and refuses what was in it.
 */
#include "patch/server/PatcherRequests.h"

#include <IcePatch2/FileServer.h>

#include <vector>

PatcherRequests::Answer::Answer(const std::shared_ptr<PatcherRequests>& owner, std::uint64_t id,
                                const Ice::EncodingVersion& encoding)
    : m_owner(owner), m_id(id), m_encoding(encoding)
{
}

Ice::AMD_Object_ice_invokePtr PatcherRequests::Answer::Claim() const
{
    // 0 marks a request that Open refused; as m_lastId is raised before use, the first real number
    // is 1.
    return m_id == 0 ? nullptr : m_owner->Claim(m_id);
}

void PatcherRequests::Answer::GiveBytes(const Ice::Byte* first, const Ice::Byte* last) const
{
    const Ice::AMD_Object_ice_invokePtr cb = Claim();
    if (!cb)
        return;
    Ice::OutputStream out(m_owner->m_communicator, m_encoding);
    out.startEncapsulation(m_encoding, Ice::DefaultFormat);
    out.write(first, last);
    out.endEncapsulation();
    cb->ice_response(true, out.finished());
}

void PatcherRequests::Answer::GiveNothing() const
{
    const Ice::AMD_Object_ice_invokePtr cb = Claim();
    if (!cb)
        return;
    Ice::OutputStream out(m_owner->m_communicator, m_encoding);
    out.writeEmptyEncapsulation(m_encoding);
    cb->ice_response(true, out.finished());
}

void PatcherRequests::Answer::Fail(const std::exception_ptr& failure) const
{
    const Ice::AMD_Object_ice_invokePtr cb = Claim();
    if (!cb)
        return;
    // Rethrown to sort the failure by its type. The handlers for the Ice types must come before
    // the one for std::exception, their base, which would turn them into a file access failure.
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const Ice::UserException& ex)
    {
        cb->ice_exception(ex);
    }
    catch (const Ice::OperationNotExistException& ex)
    {
        cb->ice_exception(ex); // an older server: the patcher asks otherwise
    }
    catch (const std::exception& ex)
    {
        cb->ice_exception(IcePatch2::FileAccessException(ex.what()));
    }
    catch (...)
    {
        cb->ice_exception(IcePatch2::FileAccessException("unknown failure"));
    }
}

PatcherRequests::PatcherRequests(const Ice::CommunicatorPtr& communicator) : m_communicator(communicator) {}

PatcherRequests::Answer PatcherRequests::Open(const Ice::AMD_Object_ice_invokePtr& cb,
                                              const Ice::EncodingVersion& encoding)
{
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_closed)
        {
            id = ++m_lastId;
            m_open[id] = cb;
        }
    }
    if (id == 0)
        Refuse(cb);
    return Answer(shared_from_this(), id, encoding);
}

void PatcherRequests::Close()
{
    std::map<std::uint64_t, Ice::AMD_Object_ice_invokePtr> open;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        // Swapped under the lock that sets m_closed: a request is either in this map or finds
        // m_closed set in Open, so none stays unanswered.
        open.swap(m_open);
    }
    for (const auto& request : open)
        Refuse(request.second);
}

std::size_t PatcherRequests::Outstanding() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open.size();
}

Ice::AMD_Object_ice_invokePtr PatcherRequests::Claim(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_open.find(id);
    if (found == m_open.end())
        return nullptr;
    const Ice::AMD_Object_ice_invokePtr cb = found->second;
    m_open.erase(found);
    return cb;
}

void PatcherRequests::Refuse(const Ice::AMD_Object_ice_invokePtr& cb)
{
    // A declared exception: the patcher, if it still waits, sees a failed
    // request, and Ice neither retries it nor warns on stderr.
    cb->ice_exception(IcePatch2::FileAccessException("the update run has ended"));
}
