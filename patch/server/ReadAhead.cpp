/*
 * Cuts the planned files into pieces, fetches them through the link and answers the patcher's
 * requests from them. Take, Arrived and Start change the bookkeeping under m_mutex and only
 * collect what is to be done, in lists of fetches and deliveries; once the lock is released, Hand
 * runs the handlers and Send issues the requests. Each arrival comes back through Arrived, which
 * stores the bytes, updates the window, answers the waiters that are now complete and asks for
 * more. Plan has to come first, since Start and Take find nothing to work on without it.
 */
#include "patch/server/ReadAhead.h"

#include <Ice/Ice.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

const Ice::Long ReadAhead::kLeastWindow = 1024 * 1024;
// Caps the window, not the memory to the byte: Demand ignores the window, and Pump may go past it
// by part of a piece.
const Ice::Long ReadAhead::kMemoryLimit = 16 * 1024 * 1024;

namespace
{
// Below this a piece costs the server more than it carries.
const Ice::Long kSmallestPiece = 32 * 1024;
} // namespace

// At least 1 byte a piece: with a size of 0, Issue would not advance `requested` and the loop in
// Demand would not end.
ReadAhead::ReadAhead(const std::shared_ptr<ServerLink>& link, Ice::Long largestPiece)
    : m_link(link), m_largestPiece(std::max(largestPiece, Ice::Long(1))), m_window(kLeastWindow)
{
}

void ReadAhead::Plan(const std::vector<const IcePatch2::LargeFileInfo*>& files)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_planned || m_closed)
        return;
    m_planned = true;
    // Found by path from now on: one entry a path, the first planned.
    std::vector<const IcePatch2::LargeFileInfo*> planned;
    planned.reserve(files.size());
    std::size_t pathBytes = 0;
    for (const IcePatch2::LargeFileInfo* info : files)
    {
        // An empty file has no bytes to fetch; a request for it is not found later, so Take
        // returns false.
        if (info->size <= 0)
            continue;
        planned.push_back(info);
        pathBytes += info->path.size();
    }
    const auto byPath = [](const IcePatch2::LargeFileInfo* a, const IcePatch2::LargeFileInfo* b) {
        return a->path < b->path;
    };
    // Find searches by halves and needs this order. The sort is stable so that, of two entries
    // with the same path, the first planned stays in front and is the one kept below.
    if (!std::is_sorted(planned.begin(), planned.end(), byPath))
        std::stable_sort(planned.begin(), planned.end(), byPath);
    // A File keeps its path's place in 32 bits. m_planned stays set, so a later call does not plan
    // either, and Take returns false for every path.
    if (pathBytes > UINT32_MAX)
        return; // no plan: nothing is read ahead
    m_files.reserve(planned.size());
    m_paths.reserve(pathBytes);
    for (const IcePatch2::LargeFileInfo* info : planned)
    {
        // Equal paths are neighbours after the sort, so comparing with the last file kept is
        // enough.
        if (!m_files.empty() && PathOf(m_files.back()) == info->path)
            continue;
        File file;
        file.pathAt = static_cast<std::uint32_t>(m_paths.size());
        file.pathLength = static_cast<std::uint32_t>(info->path.size());
        file.size = info->size;
        m_paths += info->path;
        m_files.push_back(file);
    }
}

std::string_view ReadAhead::PathOf(const File& file) const
{
    // The view points into m_paths, which does not change once Plan is done.
    return std::string_view(m_paths).substr(file.pathAt, file.pathLength);
}

std::size_t ReadAhead::Find(const std::string& path) const
{
    const auto found = std::lower_bound(m_files.begin(), m_files.end(), std::string_view(path),
                                        [this](const File& file, std::string_view p) { return PathOf(file) < p; });
    if (found == m_files.end() || PathOf(*found) != path)
        return m_files.size();
    return static_cast<std::size_t>(found - m_files.begin());
}

void ReadAhead::Start()
{
    std::vector<Fetch> fetches;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_planned || m_closed || m_started)
            return;
        m_started = true;
        // No request has told the chunk size yet unless Take came first, so these pieces follow
        // the window alone: 128 KiB at the least window, if the largest piece allows it. Requests
        // that straddle two of them are joined in Satisfy.
        Pump(fetches);
    }
    Send(fetches);
}

bool ReadAhead::Take(const std::string& path, Ice::Long pos, Ice::Int num, const Deliver& deliver, const Fail& fail)
{
    std::vector<Delivery> deliveries;
    std::vector<Fetch> fetches;
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After Close the path counts as not found, and false leaves the request to the caller.
        const std::size_t index = m_closed ? m_files.size() : Find(path);
        if (index == m_files.size())
            return false;
        File& file = m_files[index];
        // Cut at the end of the file: 50,000 bytes asked for at 100,000 of a file of 120,000
        // become 20,000. At or past the end nothing is left, and the request is refused below.
        const Ice::Long size = std::min<Ice::Long>(num, file.size - pos);
        if (pos < 0 || size <= 0 || file.passed || !Holds(index, pos, pos + size))
            return false;
        failure = m_failure;
        if (!failure)
        {
            m_started = true;
            // Set before Demand and Pump, because PieceSize rounds to it. The largest request
            // counts, so a short one does not shrink the pieces.
            m_chunk = std::max<Ice::Long>(m_chunk, num);
            // Comes before Pump: the bytes dropped with the passed files make room in the window.
            PassBefore(index);
            Waiter waiter;
            waiter.file = index;
            waiter.pos = pos;
            waiter.size = size;
            waiter.deliver = deliver;
            waiter.fail = fail;
            m_waiters.push_back(waiter);
            // Keeps PassBefore from dropping this file's pieces until Satisfy has answered the
            // request.
            ++file.waiters;
            // Before Pump, so that the bytes waited for go out ahead of those merely expected.
            Demand(index, pos + size, fetches);
            Pump(fetches);
            Satisfy(deliveries);
        }
    }
    // The request is answered by its failure, so the result is still true: the caller must not
    // send it as well.
    if (failure)
        fail(failure);
    Hand(deliveries);
    Send(fetches);
    return true;
}

ReadAhead::Pieces::const_iterator ReadAhead::PieceAt(std::size_t index, Ice::Long pos) const
{
    // The first piece that starts after `pos`; only the one before it can contain `pos`. With
    // pieces of 100 bytes at 0 and 100, position 150 finds the end of the map and steps back to
    // the piece at 100.
    auto piece = m_pieces.upper_bound(PieceKey(index, pos));
    if (piece != m_pieces.begin())
    {
        const auto before = std::prev(piece);
        if (before->first.first == index && before->first.second + before->second->size > pos)
            return before;
    }
    return piece;
}

bool ReadAhead::Holds(std::size_t index, Ice::Long pos, Ice::Long end) const
{
    // Bytes not yet asked for are fine: they will be. Bytes asked for must
    // still be held: once handed on they are gone.
    const Ice::Long asked = std::min(end, m_files[index].requested);
    // With bytes up to 300 asked for and the piece at 0 already gone, a request for 50 to 150
    // meets a first piece at 100 and is refused. One for 250 to 400 is checked only up to 300;
    // Demand asks for the rest.
    auto piece = PieceAt(index, pos);
    for (Ice::Long at = pos; at < asked; ++piece)
    {
        if (piece == m_pieces.end() || piece->first.first != index || piece->first.second > at)
            return false;
        at = piece->first.second + piece->second->size;
    }
    return true;
}

void ReadAhead::PassBefore(std::size_t index)
{
    // The patcher asks for the next file's first bytes while the last ones
    // of the current file are on their way: only files before that one are
    // behind it for good. A file whose request still waits is passed once
    // it is answered; each file is looked at here once more at most.
    for (auto held = m_heldBack.begin(); held != m_heldBack.end() && *held + 1 < index;)
    {
        if (m_files[*held].waiters > 0)
        {
            ++held;
            continue;
        }
        Pass(*held);
        held = m_heldBack.erase(held);
    }
    // For index 5 this goes through file 3 and leaves file 4, the one before the current, alone.
    // The sum on the left avoids an unsigned `index - 1`, which would wrap at index 0.
    for (; m_passedTo + 1 < index; ++m_passedTo)
    {
        if (m_files[m_passedTo].waiters > 0)
            m_heldBack.insert(m_passedTo);
        else
            Pass(m_passedTo);
    }
}

void ReadAhead::Pass(std::size_t index)
{
    File& file = m_files[index];
    if (file.passed)
        return;
    file.passed = true;
    auto piece = m_pieces.lower_bound(PieceKey(index, 0));
    while (piece != m_pieces.end() && piece->first.first == index)
    {
        // Only arrived bytes are counted in m_held, less those handed on: a piece of 100 with 40
        // handed gives back 60. A piece still on its way stays counted in m_inFlight until it
        // arrives or fails.
        if (piece->second->arrived)
            m_held -= piece->second->size - piece->second->handed;
        piece = m_pieces.erase(piece);
    }
}

Ice::Long ReadAhead::PieceSize() const
{
    // The inner min keeps the lower bound from exceeding the upper one, which std::clamp requires.
    const Ice::Long size = std::clamp(m_window / 8, std::min(kSmallestPiece, m_largestPiece), m_largestPiece);
    // Whole chunks of the patcher: each of its requests then lies within one
    // piece and is handed on without a copy.
    if (m_chunk <= 0 || m_chunk > m_largestPiece)
        return size;
    // At the least window an eighth is 131,072 bytes; with chunks of 50,000 a piece becomes
    // 100,000. A chunk larger than that eighth is taken whole.
    return std::max(m_chunk, size / m_chunk * m_chunk);
}

void ReadAhead::Issue(std::size_t index, std::vector<Fetch>& fetches)
{
    File& file = m_files[index];
    const PiecePtr piece = std::make_shared<Piece>();
    piece->offset = file.requested;
    // The last piece is shorter: a file of 300,000 bytes in pieces of 131,072 ends with one of
    // 37,856.
    piece->size = std::min(PieceSize(), file.size - file.requested);
    m_pieces[PieceKey(index, piece->offset)] = piece;
    file.requested += piece->size;
    if (m_inFlight == 0)
    {
        // The line was idle: its rate is measured from now on.
        m_sampleStart = Clock::now();
        m_sampleBytes = 0;
    }
    m_inFlight += piece->size;
    Fetch fetch;
    fetch.file = index;
    fetch.path = std::string(PathOf(file));
    fetch.piece = piece;
    fetches.push_back(fetch);
}

void ReadAhead::Demand(std::size_t index, Ice::Long end, std::vector<Fetch>& fetches)
{
    // What the patcher waits for goes out now, whatever the window.
    if (m_next < index)
        m_next = index; // files it skipped are asked for only if it comes back to them
    // Pieces of a file follow one another without gaps, so a request further in also fetches the
    // bytes before it that were not asked for yet.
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
        if (file.passed || file.requested >= file.size)
        {
            ++m_next;
            continue;
        }
        // Ahead of the patcher: what is on its way and what waits for it.
        if (m_inFlight + m_held >= m_window)
            return;
        // The window is tested before the piece is added, so the last piece may reach beyond it.
        Issue(m_next, fetches);
    }
}

void ReadAhead::Satisfy(std::vector<Delivery>& deliveries)
{
    // A request is answered only when all its pieces are in; one behind it in the queue may be
    // complete earlier and is then answered first.
    for (auto waiter = m_waiters.begin(); waiter != m_waiters.end();)
    {
        File& file = m_files[waiter->file];
        const Ice::Long end = waiter->pos + waiter->size;
        std::vector<PiecePtr> covering;
        bool ready = true;
        auto piece = PieceAt(waiter->file, waiter->pos);
        for (Ice::Long at = waiter->pos; at < end && ready; ++piece)
        {
            ready = piece != m_pieces.end() && piece->first.first == waiter->file && piece->first.second <= at &&
                    piece->second->arrived;
            if (ready)
            {
                covering.push_back(piece->second);
                at = piece->first.second + piece->second->size;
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
            // The delivery shares the piece, so its bytes outlive the removal from m_pieces below
            // and are still there when Hand runs without the lock.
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
                // Both bounds count from the start of the part. For 50 bytes from 80, with pieces
                // of 100 at 0 and 100, the first gives 80 to 100 and the second 0 to 30.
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
                m_pieces.erase(PieceKey(waiter->file, part->offset));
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
    // Too short a sample says little about the rate, so bytes add up over at least two round trips
    // and 50 ms.
    if (elapsed < std::max(2 * roundTrip, 0.05))
        return;
    // Twice what the line carried in a round trip: enough to find out
    // whether it carries more.
    const double rate = m_sampleBytes / elapsed;
    // The window only grows. 5,000,000 bytes in 0.5 s with a round trip of 0.2 s are 10,000,000 a
    // second, and the window becomes 4,000,000 bytes.
    m_window = std::min(kMemoryLimit, std::max(m_window, static_cast<Ice::Long>(2 * rate * roundTrip)));
    m_sampleStart = now;
    m_sampleBytes = 0;
}

void ReadAhead::Send(const std::vector<Fetch>& fetches)
{
    // The handlers hold the object weakly: a request still on its way does not keep it alive, and
    // a late answer finds it gone and is dropped.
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
        // Before the test for Close and for dropped pieces too: Issue added these bytes, and they
        // are no longer on the line.
        m_inFlight -= piece->size;
        if (m_closed)
            return;
        // Pass may have dropped the piece while it was on its way. Its bytes are then not stored
        // or counted as held, though Measure still counts them, as the line did carry them.
        const auto held = m_pieces.find(PieceKey(index, piece->offset));
        if (held != m_pieces.end() && held->second == piece)
        {
            piece->bytes.swap(bytes);
            piece->arrived = true;
            m_held += piece->size;
        }
        Measure(piece->size);
        // Before Pump, so that bytes handed on now already count as room in the window.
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
        if (!m_failure)
            m_failure = failure;
        // Taken out under the lock, so that no other thread can answer the same waiters, and
        // failed after it is released.
        waiters.swap(m_waiters);
        for (const Waiter& waiter : waiters)
            --m_files[waiter.file].waiters;
    }
    for (const Waiter& waiter : waiters)
        waiter.fail(failure);
}

void ReadAhead::Hand(const std::vector<Delivery>& deliveries)
{
    // Runs without m_mutex, which is not recursive: a handler that leads back into Take would
    // otherwise block on it.
    for (const Delivery& delivery : deliveries)
        delivery.deliver(delivery.first, delivery.last);
}

void ReadAhead::Close()
{
    std::deque<Waiter> waiters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set together with emptying the queue: a Take that gets the lock later is refused, so no
        // waiter can be added that nobody would answer.
        m_closed = true;
        waiters.swap(m_waiters);
    }
    const std::exception_ptr ended = std::make_exception_ptr(Ice::ObjectAdapterDeactivatedException(__FILE__, __LINE__));
    for (const Waiter& waiter : waiters)
        waiter.fail(ended);
}
