/*
 * Cuts the byte stream of each direction of a connection back into Ice messages and records the
 * requests sent to the server. Arrived buffers and frames the bytes, however they are split
 * between calls, then Message decodes a request with Reader or counts a reply. The two directions
 * meet only in the per-connection count of unanswered requests, and the query methods read the
 * records under the same lock.
 */
#include "support/IceTraffic.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{
// The Ice protocol's message header: magic "IceP", protocol and encoding
// versions, message type, compression status, message size (little endian,
// header included).
const std::size_t kHeaderSize = 14;
const char kRequest = 0;
const char kReply = 2;

// Reads the encoding's basic types from a message body; any read past the
// end leaves `ok` false.
class Reader
{
public:
    // Keeps a reference, so the string must outlive the reader and stay unchanged while it is
    // read.
    Reader(const std::string& bytes, std::size_t start) : m_bytes(bytes), m_pos(start) {}

    bool ok = true;

    long long Int(int width)
    {
        if (!Need(width))
            return 0;
        // The last byte on the wire is the most significant: 10 01 00 00 gives 0x110, or 272. Only
        // a width of 4 is sign-extended, so FF FF FF FF gives -1, while a single byte stays 0 to
        // 255.
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(m_bytes[m_pos + i]);
        m_pos += width;
        return width == 4 ? static_cast<std::int32_t>(value) : static_cast<long long>(value);
    }

    long long Size()
    {
        // A count below 255 takes one byte; 255 announces a four-byte count, so 300 arrives as FF
        // 2C 01 00 00.
        const long long first = Int(1);
        return first == 255 ? Int(4) : first;
    }

    std::string String()
    {
        const long long size = Size();
        if (size < 0 || !Need(static_cast<std::size_t>(size)))
            return std::string();
        const std::string text = m_bytes.substr(m_pos, static_cast<std::size_t>(size));
        m_pos += static_cast<std::size_t>(size);
        return text;
    }

private:
    bool Need(std::size_t count)
    {
        // `ok` never turns true again, so after one failed read the later ones give 0 or an empty
        // string, and one check at the end is enough.
        if (ok && m_pos + count <= m_bytes.size())
            return true;
        ok = false;
        return false;
    }

    const std::string& m_bytes;
    std::size_t m_pos;
};
} // namespace

void IceTraffic::Arrived(int connection, bool toServer, const char* data, std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Stream& stream = m_streams[{connection, toServer}];
    // Takes up to `wanted` bytes into the pending message; true when it has them.
    const auto fill = [&](std::size_t wanted) {
        // Takes only what is missing: with 10 bytes pending and 14 wanted, 4; with enough pending,
        // none.
        const std::size_t taken = std::min(wanted - std::min(wanted, stream.pending.size()), size);
        stream.pending.append(data, taken);
        data += taken;
        size -= taken;
        return stream.pending.size() >= wanted;
    };
    for (;;)
    {
        if (stream.skip < 0)
            return; // not Ice
        if (stream.skip > 0)
        {
            if (size == 0)
                return;
            const std::size_t passed =
                static_cast<std::size_t>(std::min<long long>(stream.skip, static_cast<long long>(size)));
            stream.skip -= static_cast<long long>(passed);
            data += passed;
            size -= passed;
            continue;
        }
        if (!fill(kHeaderSize))
            return;
        // Magic, versions, type and compression status fill the first 10 bytes. A request
        // completed by a later call passes here again, as its header is still pending.
        Reader header(stream.pending, 10);
        const long long messageSize = header.Int(4);
        if (stream.pending.compare(0, 4, "IceP") != 0 || messageSize < static_cast<long long>(kHeaderSize))
        {
            // Without a valid size the next header cannot be found, so this direction is ignored
            // from here on.
            stream.skip = -1;
            return;
        }
        // A request is read whole; any other message after its header only.
        if (stream.pending[8] == kRequest && !fill(static_cast<std::size_t>(messageSize)))
            return;
        Message(connection, toServer, stream.pending);
        // Zero for a request, which is pending whole; a reply of 1000 bytes has only its 14-byte
        // header pending, so 986 are passed over.
        stream.skip = messageSize - static_cast<long long>(stream.pending.size());
        stream.pending.clear();
    }
}

// Runs with m_mutex already held by Arrived; the mutex is not recursive, so it must not be locked
// again here.
void IceTraffic::Message(int connection, bool toServer, const std::string& message)
{
    const char type = message[8];
    if (type == kReply && !toServer)
    {
        int& unanswered = m_unanswered[connection];
        unanswered = std::max(0, unanswered - 1);
        return;
    }
    if (type != kRequest || !toServer)
        return;
    Request request;
    request.connection = connection;
    request.inFlight = ++m_unanswered[connection];
    if (message[9] != 2) // not compressed
    {
        Reader body(message, kHeaderSize);
        // Discarded reads still move the position, so their order must match the wire up to the
        // operation's own arguments.
        body.Int(4);    // request id
        body.String();  // identity name
        body.String();  // identity category
        for (long long facets = body.Size(); body.ok && facets > 0; --facets)
            body.String();
        request.operation = body.String();
        body.Int(1); // mode
        for (long long entries = body.Size(); body.ok && entries > 0; --entries)
        {
            body.String();
            body.String();
        }
        body.Int(4); // encapsulation size
        body.Int(1); // encoding major
        body.Int(1); // encoding minor
        if (request.operation == "getLargeFileCompressed" || request.operation == "getFileCompressed")
        {
            request.path = body.String();
            request.pos = body.Int(request.operation == "getLargeFileCompressed" ? 8 : 4);
            request.num = static_cast<int>(body.Int(4));
        }
        else if (request.operation == "getLargeFileInfoSeq" || request.operation == "getFileInfoSeq")
        {
            request.partition = static_cast<int>(body.Int(4));
        }
        // The suffix keeps half-read arguments out of Of and PeakInFlight, which compare whole
        // names.
        if (!body.ok)
            request.operation += " (cut short)";
    }
    m_requests.push_back(request);
}

std::vector<IceTraffic::Request> IceTraffic::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int IceTraffic::PeakInFlight(const std::string& operation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int peak = 0;
    for (const Request& request : m_requests)
        if (request.operation == operation)
            peak = std::max(peak, request.inFlight);
    return peak;
}

std::vector<IceTraffic::Request> IceTraffic::Of(const std::string& operation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Request> found;
    for (const Request& request : m_requests)
        if (request.operation == operation)
            found.push_back(request);
    return found;
}
