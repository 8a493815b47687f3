/*
 * Downloads the planned files in pieces ahead of the requests for them and answers a request from
 * memory once its bytes are there. Plan fixes the file order, Take queues a request as a waiter,
 * and Issue books the pieces that Send then asks the link for. Replies enter through Arrived,
 * which measures the line, serves waiters and books more pieces; Failed ends the reading ahead.
 * m_mutex guards the shared state, and the sends and callbacks gathered under it run after it is
 * released.
 */
#include "patch/ReadAhead.h"

#include <Ice/Ice.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

const Ice::Long ReadAhead::kLeastWindow = 1024 * 1024;
const Ice::Long ReadAhead::kMemoryLimit = 16 * 1024 * 1024;

namespace
{
// Below this a piece costs the server more than it carries.
const Ice::Long kSmallestPiece = 32 * 1024;
} // namespace

// A limit of zero or less becomes 1, so a piece always holds at least one byte and the loops that
// issue pieces advance.
ReadAhead::ReadAhead(const std::shared_ptr<ServerLink>& link, Ice::Long largestPiece)
    : m_link(link), m_largestPiece(std::max(largestPiece, Ice::Long(1))), m_window(kLeastWindow)
{
}

void ReadAhead::Plan(const IcePatch2::LargeFileInfoSeq& files)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the first plan counts: m_index holds positions in m_files, which must not move
    // afterwards.
    if (m_planned || m_closed)
        return;
    m_planned = true;
    for (const IcePatch2::LargeFileInfo& info : files)
    {
        // Entries without bytes and repeated paths get no slot; for a path without one Take
        // returns false.
        if (info.size <= 0 || m_index.count(info.path))
            continue;
        m_index[info.path] = m_files.size();
        File file;
        file.info = info;
        m_files.push_back(file);
    }
}

// False means that nothing was queued and neither callback will be called. True means the request
// is taken over and is answered through `deliver` or `fail`, possibly before this returns.
bool ReadAhead::Take(const std::string& path, Ice::Long pos, Ice::Int num, const Deliver& deliver, const Fail& fail)
{
    std::vector<Delivery> deliveries;
    std::vector<Fetch> fetches;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_index.find(path);
        if (m_closed || found == m_index.end())
            return false;
        const std::size_t index = found->second;
        File& file = m_files[index];
        // Cut off at the end of the file: with a size of 100, a request for 50 bytes at 80 becomes
        // 20 bytes, and one at 100 is declined.
        const Ice::Long size = std::min<Ice::Long>(num, file.info.size - pos);
        if (pos < 0 || size <= 0 || file.passed || !Holds(file, pos, pos + size))
            return false;
        failure = m_failure;
        if (!failure)
        {
            m_started = true;
            m_chunk = std::max<Ice::Long>(m_chunk, num);
            // Passing files first gives back their share of m_held, which leaves Pump more room in
            // the window.
            PassBefore(index);
            Waiter waiter;
            waiter.file = index;
            waiter.pos = pos;
            waiter.size = size;
            waiter.deliver = deliver;
            waiter.fail = fail;
            m_waiters.push_back(waiter);
            // A file with waiters is never passed, so its pieces stay until they are answered.
            ++file.waiters;
            Demand(index, pos + size, fetches);
            Pump(fetches);
            // The bytes may have arrived before they were asked for; then no later reply would
            // wake this waiter, so it is served here.
            Satisfy(deliveries);
        }
    }
    if (failure)
        fail(failure);
    Hand(deliveries);
    Send(fetches);
    return true;
}

bool ReadAhead::Holds(const File& file, Ice::Long pos, Ice::Long end) const
{
    // Bytes not yet asked for are fine: they will be. Bytes asked for must
    // still be held: once handed on they are gone.
    const Ice::Long asked = std::min(end, file.requested);
    // upper_bound finds the first piece that starts after pos; the one before it is the only one
    // that can contain pos.
    auto piece = file.pieces.upper_bound(pos);
    if (piece != file.pieces.begin())
        --piece;
    for (Ice::Long at = pos; at < asked; ++piece)
    {
        // A missing piece, a gap before the next one, or one that ends too early means that bytes
        // already asked for were let go.
        if (piece == file.pieces.end() || piece->first > at || piece->first + piece->second->size <= at)
            return false;
        at = piece->first + piece->second->size;
    }
    return true;
}

void ReadAhead::PassBefore(std::size_t index)
{
    // The patcher asks for the next file's first bytes while the last ones
    // of the current file are on their way: only files before that one are
    // behind it for good.
    for (std::size_t i = 0; i + 1 < index; ++i)
    {
        File& file = m_files[i];
        if (file.passed || file.waiters > 0)
            continue;
        file.passed = true;
        // m_held counts only arrived bytes not yet handed on, so a piece of 100 with 60 handed on
        // gives back 40. Pieces still on their way were never added to it; Arrived drops their
        // bytes because the map no longer lists them.
        for (const auto& piece : file.pieces)
            if (piece.second->arrived)
                m_held -= piece.second->size - piece.second->handed;
        file.pieces.clear();
    }
}

Ice::Long ReadAhead::PieceSize() const
{
    // An eighth of the window, so that several pieces are on their way at once. The lower bound
    // gives way to m_largestPiece when that is smaller, as clamp needs its bounds in order.
    const Ice::Long size = std::clamp(m_window / 8, std::min(kSmallestPiece, m_largestPiece), m_largestPiece);
    // Whole chunks of the patcher: each of its requests then lies within one
    // piece and is handed on without a copy.
    if (m_chunk <= 0 || m_chunk > m_largestPiece)
        return size;
    // With a window of 1 MiB, a large enough limit and chunks of 50000, size is 131072 and the
    // piece becomes 100000, two whole chunks.
    return std::max(m_chunk, size / m_chunk * m_chunk);
}

void ReadAhead::Issue(std::size_t index, std::vector<Fetch>& fetches)
{
    File& file = m_files[index];
    const PiecePtr piece = std::make_shared<Piece>();
    // Pieces are booked back to back from `requested`, so those of a file never overlap; the last
    // one may be shorter.
    piece->offset = file.requested;
    piece->size = std::min(PieceSize(), file.info.size - file.requested);
    file.pieces[piece->offset] = piece;
    file.requested += piece->size;
    // Must be tested before this piece is added to m_inFlight, or the line would never look idle.
    if (m_inFlight == 0)
    {
        // The line was idle: its rate is measured from now on.
        m_sampleStart = Clock::now();
        m_sampleBytes = 0;
    }
    m_inFlight += piece->size;
    Fetch fetch;
    fetch.file = index;
    fetch.path = file.info.path;
    fetch.piece = piece;
    fetches.push_back(fetch);
}

void ReadAhead::Demand(std::size_t index, Ice::Long end, std::vector<Fetch>& fetches)
{
    // What the patcher waits for goes out now, whatever the window.
    if (m_next < index)
        m_next = index; // files it skipped are asked for only if it comes back to them
    // Pieces go out in order, so a request further into the file also fetches the bytes before it
    // that were not yet asked for.
    while (m_files[index].requested < end)
        Issue(index, fetches);
}

void ReadAhead::Pump(std::vector<Fetch>& fetches)
{
    if (!m_started || m_closed || m_failure)
        return;
    while (m_next < m_files.size())
    {
        const File& file = m_files[m_next];
        if (file.passed || file.requested >= file.info.size)
        {
            ++m_next;
            continue;
        }
        // Ahead of the patcher: what is on its way and what waits for it.
        if (m_inFlight + m_held >= m_window)
            return;
        // The window is tested before the piece is added, so the total can exceed it by up to one
        // piece.
        Issue(m_next, fetches);
    }
}

// Serves the waiters whose bytes have all arrived and leaves the others queued in their order. The
// caller holds m_mutex and hands the deliveries on after releasing it.
void ReadAhead::Satisfy(std::vector<Delivery>& deliveries)
{
    for (auto waiter = m_waiters.begin(); waiter != m_waiters.end();)
    {
        File& file = m_files[waiter->file];
        const Ice::Long end = waiter->pos + waiter->size;
        std::vector<PiecePtr> covering;
        bool ready = true;
        auto piece = file.pieces.upper_bound(waiter->pos);
        if (piece != file.pieces.begin())
            --piece;
        for (Ice::Long at = waiter->pos; at < end && ready; ++piece)
        {
            // The range must be covered without a gap by arrived pieces; the first one lacking
            // ends the search.
            ready = piece != file.pieces.end() && piece->first <= at && piece->second->arrived;
            if (ready)
            {
                covering.push_back(piece->second);
                at = piece->first + piece->second->size;
            }
        }
        if (!ready)
        {
            ++waiter;
            continue;
        }

        Delivery delivery;
        delivery.deliver = waiter->deliver;
        if (covering.size() == 1)
        {
            // The delivery shares ownership of the piece, so its pointers stay valid after the
            // piece is erased from the map below.
            delivery.piece = covering.front();
            delivery.first = delivery.piece->bytes.data() + (waiter->pos - delivery.piece->offset);
            delivery.last = delivery.first + waiter->size;
        }
        else
        {
            delivery.joined = std::make_shared<Ice::ByteSeq>();
            delivery.joined->reserve(static_cast<std::size_t>(waiter->size));
            for (const PiecePtr& part : covering)
            {
                // Offsets within the piece: for bytes 150 to 250 over pieces 0 to 200 and 200 to
                // 400, the first gives 150 to 200 and the second 0 to 50.
                const Ice::Long from = std::max(waiter->pos, part->offset) - part->offset;
                const Ice::Long to = std::min(end, part->offset + part->size) - part->offset;
                delivery.joined->insert(delivery.joined->end(), part->bytes.begin() + from, part->bytes.begin() + to);
            }
            delivery.first = delivery.joined->data();
            delivery.last = delivery.first + delivery.joined->size();
        }
        deliveries.push_back(delivery);

        // Each byte is handed on once: a piece handed on whole is let go.
        for (const PiecePtr& part : covering)
        {
            const Ice::Long handed = std::min(end, part->offset + part->size) - std::max(waiter->pos, part->offset);
            part->handed += handed;
            m_held -= handed;
            if (part->handed >= part->size)
                file.pieces.erase(part->offset);
        }
        --file.waiters;
        waiter = m_waiters.erase(waiter);
    }
}

void ReadAhead::Measure(Ice::Long bytes)
{
    m_sampleBytes += bytes;
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - m_sampleStart).count();
    const double roundTrip = std::max(m_link->RoundTrip(), 0.001);
    // A sample spans at least two round trips and 50 ms, so that a single reply does not set the
    // rate.
    if (elapsed < std::max(2 * roundTrip, 0.05))
        return;
    // Twice what the line carried in a round trip: enough to find out
    // whether it carries more.
    const double rate = m_sampleBytes / elapsed;
    // The window only grows, up to kMemoryLimit. 4 MB in 0.5 s with a round trip of 0.2 s is 8
    // MB/s, which asks for 3.2 MB.
    m_window = std::min(kMemoryLimit, std::max(m_window, static_cast<Ice::Long>(2 * rate * roundTrip)));
    m_sampleStart = now;
    m_sampleBytes = 0;
}

void ReadAhead::Send(const std::vector<Fetch>& fetches)
{
    // The callbacks hold only a weak reference, so a pending request does not keep this object
    // alive and a late reply is dropped. shared_from_this needs the object to be owned by a
    // shared_ptr.
    const std::weak_ptr<ReadAhead> weak = shared_from_this();
    for (const Fetch& fetch : fetches)
    {
        const std::string path = fetch.path;
        const PiecePtr piece = fetch.piece;
        const std::size_t index = fetch.file;
        m_link->Send(
            [path, piece](const IcePatch2::FileServerPrx& server, const Ice::CallbackPtr& done) {
                return server->begin_getLargeFileCompressed(path, piece->offset, static_cast<Ice::Int>(piece->size),
                                                            done);
            },
            [weak, index, piece, path](const IcePatch2::FileServerPrx& server, const Ice::AsyncResultPtr& result) {
                Ice::ByteSeq bytes = server->end_getLargeFileCompressed(result);
                // The server pads a short read with zeros up to the size asked
                // for; it never sends less.
                if (bytes.size() < static_cast<std::size_t>(piece->size))
                    throw std::runtime_error("the patch server sent " + std::to_string(bytes.size()) + " bytes of `" +
                                             path + "' where " + std::to_string(piece->size) + " were asked for");
                // A longer reply is cut to the booked size, which the counters and offsets rely
                // on.
                bytes.resize(static_cast<std::size_t>(piece->size));
                if (const std::shared_ptr<ReadAhead> self = weak.lock())
                    self->Arrived(index, piece, bytes);
            },
            [weak, piece](const std::exception_ptr& failure) {
                if (const std::shared_ptr<ReadAhead> self = weak.lock())
                    self->Failed(piece, failure);
            });
    }
}

void ReadAhead::Arrived(std::size_t index, const PiecePtr& piece, Ice::ByteSeq& bytes)
{
    std::vector<Delivery> deliveries;
    std::vector<Fetch> fetches;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Comes before the check for closing, since the piece has left the line whatever becomes
        // of its bytes.
        m_inFlight -= piece->size;
        if (m_closed)
            return;
        File& file = m_files[index];
        if (!file.passed && file.pieces.count(piece->offset))
        {
            piece->bytes.swap(bytes);
            piece->arrived = true;
            m_held += piece->size;
        }
        // Bytes of a passed file count too: the line carried them.
        Measure(piece->size);
        Satisfy(deliveries);
        Pump(fetches);
    }
    Hand(deliveries);
    Send(fetches);
}

void ReadAhead::Failed(const PiecePtr& piece, const std::exception_ptr& failure)
{
    std::deque<Waiter> waiters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight -= piece->size;
        // The first failure stays: Pump issues nothing more, and a later Take that could have been
        // served reports it at once.
        if (!m_failure)
            m_failure = failure;
        // Taking the whole queue under the lock means that no other thread can answer the same
        // waiter a second time.
        waiters.swap(m_waiters);
        for (const Waiter& waiter : waiters)
            --m_files[waiter.file].waiters;
    }
    for (const Waiter& waiter : waiters)
        waiter.fail(failure);
}

// Call without m_mutex: it is not recursive, so a callback that asks for more through Take would
// lock up.
void ReadAhead::Hand(const std::vector<Delivery>& deliveries)
{
    for (const Delivery& delivery : deliveries)
        delivery.deliver(delivery.first, delivery.last);
}

void ReadAhead::Close()
{
    std::deque<Waiter> waiters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // From here on Take declines, Pump stops, and late replies only lower m_inFlight.
        m_closed = true;
        waiters.swap(m_waiters);
    }
    const std::exception_ptr ended = std::make_exception_ptr(Ice::ObjectAdapterDeactivatedException(__FILE__, __LINE__));
    for (const Waiter& waiter : waiters)
        waiter.fail(ended);
}
