// The compressed bytes of one listed file, fetched for the run itself (a
// delta it builds a file from), not for the patcher: asked for in pieces of
// at most kPiece bytes (and `largestPiece`), so that the first is at work
// while the rest come, several at once (up to kAhead bytes ahead of the
// piece taken, so that a long line stays busy), and taken in order.
// They go through the run's ServerLink: its replicas and its watch of a
// silent server apply, and its failures are the run's, except that the
// server may lack the file (the request says so).
//
// Threads: Next, Cancel's caller and the destructor run on the caller's
// thread, which waits there for the network (never one of Ice's); answers
// arrive on Ice's client thread pool, or wherever the link hands them on.
// The state the answers reach is shared with them: they may come after the
// fetch is gone. Its m_mutex guards every field of it.
#ifndef LAUNCHER_PATCH_FILEFETCH_H
#define LAUNCHER_PATCH_FILEFETCH_H

#include <IcePatch2/FileServer.h>

#include <exception>
#include <memory>
#include <string>

class ServerLink;

class FileFetch
{
public:
    static const Ice::Long kPiece;
    static const Ice::Long kAhead;

    FileFetch(const std::shared_ptr<ServerLink>& link, const std::string& path, Ice::Long size, Ice::Long largestPiece);
    ~FileFetch();
    FileFetch(const FileFetch&) = delete;
    FileFetch& operator=(const FileFetch&) = delete;

    // The next piece, in order, once it is in; false after the last one.
    // Throws what the request failed with (IcePatch2::FileAccessException:
    // the server has no such file), or FileSizeRangeException for a piece
    // shorter than asked for.
    bool Next(Ice::ByteSeq& piece);

    // What Next throws once the fetch is cancelled.
    class Cancelled : public std::exception
    {
    public:
        const char* what() const noexcept override { return "the fetch was cancelled"; }
    };

    // From any thread: a Next waiting, and every later one, throws
    // Cancelled; answers still coming are dropped.
    void Cancel();

private:
    struct State;

    // Asks for more while less than kAhead bytes are on their way or in.
    void Ask();

    const std::shared_ptr<ServerLink> m_link;
    const std::string m_path;
    const Ice::Long m_size;
    const Ice::Long m_largestPiece;
    const std::shared_ptr<State> m_state;
};

#endif
