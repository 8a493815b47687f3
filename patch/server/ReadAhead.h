// The compressed bytes of the files that the patcher is going to download,
// asked for ahead of it, so that a long line stays busy.
//
// The patcher asks for one file after the other, in the order of its
// sorted update list, with at most two requests in flight: on a line with a
// long round trip it would wait for each answer. The read-ahead knows that
// list (Plan) and, from the patcher's first request for file data (the
// user's yes) on, keeps the next bytes coming: as much ahead of the patcher
// (on the way, or in and waiting for it) as the line carries in two round
// trips (its rate, measured as the run goes, times the shortest round trip
// seen), at least kLeastWindow and at most kMemoryLimit. A request asks for
// exactly the bytes of one piece of one file, and the server sends no
// more: larger pieces than the patcher's chunks where the window allows,
// up to the largest answer this client accepts. The patcher's requests are
// answered from the pieces as they arrive; each byte is asked for once,
// and only bytes of the planned files. A request that the plan does not
// hold (Take returns false) is the caller's to send to the server.
//
// A piece that fails makes every waiting and later request fail with its
// failure.
//
// Its bookkeeping costs the same at the last of 100,000 files as at the
// first: the files are found by path in the sorted plan, and a cursor
// marks how far the patcher has gone past them; it keeps a file's path and
// sizes and, while they are on their way or waiting, its pieces.
//
// Threads: Plan runs on the thread that runs the patcher, before its first
// request for file data; Take on the stand-in adapter's dispatch thread; the pieces arrive on
// Ice's client thread pool (failures also on the link's watchdog thread);
// Close on the thread that ends the run. Deliver and Fail handlers are
// called with no lock held, on one of those threads. m_mutex guards every
// field below it and the pieces' contents.
#ifndef LAUNCHER_PATCH_READAHEAD_H
#define LAUNCHER_PATCH_READAHEAD_H

#include "patch/server/ServerLink.h"

#include <IcePatch2/FileServer.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class ReadAhead : public std::enable_shared_from_this<ReadAhead>
{
public:
    typedef std::function<void(const Ice::Byte* first, const Ice::Byte* last)> Deliver;
    typedef std::function<void(const std::exception_ptr& failure)> Fail;

    static const Ice::Long kLeastWindow;
    static const Ice::Long kMemoryLimit;

    // `largestPiece`: the most bytes one answer may carry.
    ReadAhead(const std::shared_ptr<ServerLink>& link, Ice::Long largestPiece);

    // The files the patcher will download (size > 0), in its order (by
    // path). Only the first plan counts.
    void Plan(const std::vector<const IcePatch2::LargeFileInfo*>& files);

    // Starts asking for the plan's bytes now, as if the patcher had asked
    // for its first file: the run downloads something of its own first, and
    // the line is to carry the patcher's files meanwhile. After Plan.
    void Start();

    // The patcher's request for `num` bytes of `path` from `pos`: answered
    // with exactly the bytes the file has there (at most `num`), now or when
    // they arrive. False when the plan does not hold them.
    bool Take(const std::string& path, Ice::Long pos, Ice::Int num, const Deliver& deliver, const Fail& fail);

    // Fails the requests still waiting; later pieces are dropped.
    void Close();

private:
    typedef std::chrono::steady_clock Clock;
    struct Piece
    {
        Ice::Long offset = 0;
        Ice::Long size = 0;
        bool arrived = false;
        Ice::Long handed = 0; // bytes handed to the patcher
        Ice::ByteSeq bytes;
    };

    typedef std::shared_ptr<Piece> PiecePtr;

    // 32 bytes a file, its path in m_paths: a first install may plan
    // hundreds of thousands.
    struct File
    {
        std::uint32_t pathAt = 0; // in m_paths
        std::uint32_t pathLength = 0;
        Ice::Long size = 0;
        Ice::Long requested = 0; // the bytes before this are asked for
        std::int32_t waiters = 0;
        bool passed = false; // the patcher went past it: its pieces are dropped
    };

    // A piece of a file: its index in m_files and its offset.
    typedef std::pair<std::size_t, Ice::Long> PieceKey;
    typedef std::map<PieceKey, PiecePtr> Pieces;

    struct Waiter
    {
        std::size_t file = 0;
        Ice::Long pos = 0;
        Ice::Long size = 0;
        Deliver deliver;
        Fail fail;
    };

    struct Delivery
    {
        Deliver deliver;
        PiecePtr piece;                       // holds the bytes of a delivery within one piece
        std::shared_ptr<Ice::ByteSeq> joined; // or the bytes of several, joined
        const Ice::Byte* first = nullptr;
        const Ice::Byte* last = nullptr;
    };

    struct Fetch
    {
        std::size_t file = 0;
        std::string path;
        PiecePtr piece;
    };

    // Each of these runs with m_mutex held.
    void Issue(std::size_t index, std::vector<Fetch>& fetches);
    void Demand(std::size_t index, Ice::Long end, std::vector<Fetch>& fetches);
    void Pump(std::vector<Fetch>& fetches);
    void Satisfy(std::vector<Delivery>& deliveries);
    std::string_view PathOf(const File& file) const;
    // The index of `path` in the plan, or m_files.size().
    std::size_t Find(const std::string& path) const;
    void PassBefore(std::size_t index);
    void Pass(std::size_t index);
    // The piece of file `index` that holds byte `pos`, or the one after.
    Pieces::const_iterator PieceAt(std::size_t index, Ice::Long pos) const;
    bool Holds(std::size_t index, Ice::Long pos, Ice::Long end) const;
    void Measure(Ice::Long bytes);
    Ice::Long PieceSize() const;

    void Send(const std::vector<Fetch>& fetches);
    void Arrived(std::size_t index, const PiecePtr& piece, Ice::ByteSeq& bytes);
    void Failed(const PiecePtr& piece, const std::exception_ptr& failure);
    static void Hand(const std::vector<Delivery>& deliveries);

    const std::shared_ptr<ServerLink> m_link;
    const Ice::Long m_largestPiece;

    std::mutex m_mutex;
    bool m_planned = false;
    bool m_started = false; // the patcher asked for file data
    bool m_closed = false;
    std::exception_ptr m_failure;
    std::vector<File> m_files; // sorted by path
    std::string m_paths;       // the files' paths, one after the other
    Pieces m_pieces;           // asked for, and not yet handed on whole
    std::size_t m_next = 0;    // the first file with bytes not yet asked for
    // The files before this are passed, or in m_heldBack: passed once the
    // patcher's requests for them are answered.
    std::size_t m_passedTo = 0;
    std::set<std::size_t> m_heldBack;
    std::deque<Waiter> m_waiters;
    Ice::Long m_inFlight = 0; // bytes asked for and not yet in
    Ice::Long m_held = 0;     // bytes in and not yet handed on
    Ice::Long m_window;
    Ice::Long m_chunk = 0; // the patcher's chunk size, once it has asked
    Clock::time_point m_sampleStart;
    Ice::Long m_sampleBytes = 0;
};

#endif
