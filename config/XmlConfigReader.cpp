#include "config/XmlConfigReader.h"

#include <expat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <type_traits>
#include <vector>
#ifdef _WIN32
#include <filesystem>
#include <io.h>
#include <string>
#else
#include <unistd.h>
#endif

namespace {

// Text converted from UTF-16 grows by half at most, and every line of it
// must fit the int length XML_Parse takes.
static_assert(XmlConfigReader::kMaxFileSize / 2 * 3 < INT_MAX, "a line must fit XML_Parse");

// Longer than any text a file within the bound holds literally, so only
// entity expansion can make a value this long.
constexpr std::size_t kMaxValueSize = XmlConfigReader::kMaxFileSize * 2;

#ifdef _WIN32
using FileStatus = struct _stat64;
// The path is UTF-8; the narrow calls would read it in the ANSI code page.
std::wstring Wide(const char* path) { return std::filesystem::u8path(path).wstring(); }
int StatusOfPath(const char* path, FileStatus* status) { return _wstat64(Wide(path).c_str(), status); }
int StatusOfOpenFile(int fd, FileStatus* status) { return _fstat64(fd, status); }
int OpenForReading(const char* path) { return _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
long ReadSome(int fd, char* buffer, unsigned size) { return _read(fd, buffer, size); }
void CloseFile(int fd) { _close(fd); }
#else
using FileStatus = struct stat;
int StatusOfPath(const char* path, FileStatus* status) { return stat(path, status); }
int StatusOfOpenFile(int fd, FileStatus* status) { return fstat(fd, status); }
// Should a FIFO be swapped in after the check of the path, O_NONBLOCK still
// lets the open return at once.
int OpenForReading(const char* path) { return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }
long ReadSome(int fd, char* buffer, unsigned size) { return static_cast<long>(read(fd, buffer, size)); }
void CloseFile(int fd) { close(fd); }
#endif

// Why a file of this status is none to read ("" when it is one).
const char* Unfit(const FileStatus& status)
{
    if ((status.st_mode & S_IFMT) == S_IFDIR)
        return "it is a folder";
    if ((status.st_mode & S_IFMT) != S_IFREG)
        return "it is not a regular file";
    if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > XmlConfigReader::kMaxFileSize)
        return "it is larger than 1 MiB";
    return "";
}

std::string ErrorText(int error)
{
    return error == ENOENT ? "it does not exist" : std::string("it cannot be read: ") + std::strerror(error);
}

// Closes the descriptor on every way out.
class OpenFile
{
public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    ~OpenFile()
    {
        if (m_fd >= 0)
            CloseFile(m_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// The whole content of `path`, or false when it is no regular file within
// the bound or cannot be read.
bool ReadBounded(const std::string& path, std::string& content, std::string& why)
{
    // The path is checked before opening, as opening a FIFO or a device can
    // block or have effects of its own; what was opened is checked again in
    // case the path was swapped in between.
    FileStatus status;
    if (StatusOfPath(path.c_str(), &status) != 0)
    {
        why = ErrorText(errno);
        return false;
    }
    why = Unfit(status);
    if (!why.empty())
        return false;
    const OpenFile file(OpenForReading(path.c_str()));
    if (file.Fd() < 0 || StatusOfOpenFile(file.Fd(), &status) != 0)
    {
        why = ErrorText(errno);
        return false;
    }
    why = Unfit(status);
    if (!why.empty())
        return false;

    // The file may still grow: reading stops one byte past the bound.
    content.clear();
    char chunk[16 * 1024];
    for (;;) {
        const std::size_t room = XmlConfigReader::kMaxFileSize + 1 - content.size();
        const long got = ReadSome(file.Fd(), chunk, static_cast<unsigned>(room < sizeof chunk ? room : sizeof chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            why = ErrorText(errno);
            return false;
        }
        if (got == 0)
            return true;
        content.append(chunk, static_cast<std::size_t>(got));
        if (content.size() > XmlConfigReader::kMaxFileSize)
        {
            why = "it is larger than 1 MiB";
            return false;
        }
    }
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

void AppendUtf8(std::string& text, std::uint32_t code)
{
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 to UTF-8. Where the input stops being UTF-16 (an unpaired surrogate,
// a lone last byte) the text ends in a byte that UTF-8 never holds, so expat
// reports it as an invalid token on its line after taking what came before.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian)
{
    const auto unitAt = [&](std::size_t at) -> std::uint32_t {
        const auto high = static_cast<unsigned char>(bytes[bigEndian ? at : at + 1]);
        const auto low = static_cast<unsigned char>(bytes[bigEndian ? at + 1 : at]);
        return static_cast<std::uint32_t>(high << 8 | low);
    };
    const auto isHighSurrogate = [](std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    const auto isLowSurrogate = [](std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    const char kNeverUtf8 = '\xFF';

    std::string text;
    text.reserve(bytes.size() / 2 * 3);
    std::size_t at = 0;
    for (; at + 1 < bytes.size(); at += 2) {
        std::uint32_t code = unitAt(at);
        if (isHighSurrogate(code) && at + 3 < bytes.size() && isLowSurrogate(unitAt(at + 2))) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unitAt(at + 2) - 0xDC00);
            at += 2;
        } else if (isHighSurrogate(code) || isLowSurrogate(code)) {
            text += kNeverUtf8;
            return text;
        }
        AppendUtf8(text, code);
    }
    if (at < bytes.size())
        text += kNeverUtf8;
    return text;
}

// Where line ends stood in the fed bytes; blank lines give several line
// ends at one position, kept as one entry with a count.
struct LineEnds
{
    long long position;
    long long count;
};

struct ParserFree
{
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

} // namespace

struct XmlConfigReader::Impl
{
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser;
    std::vector<std::string> requestedPath;

    // How deep the open elements go, and how many of the outermost of them
    // equal the start of requestedPath (all of them when the two are equal).
    std::size_t depth = 0;
    std::size_t matchedDepth = 0;

    std::string result;
    std::vector<std::string> occurrences;
    std::size_t seen = 0; // occurrences with text or without
    // The occurrence of the requested element being read, and its text so far.
    bool inOccurrence = false;
    std::string occurrence;

    // Line ends never reach the parser (a tag broken across lines must join
    // without a separator), so they are kept here to put one blank per line
    // end between pieces of text.
    std::vector<LineEnds> lineEnds;
    long long fedBytes = 0;

    bool AtRequestedElement() const { return matchedDepth == depth && depth == requestedPath.size(); }

    void ExtendRequestedPath(const std::string& path);
    void Parse(std::string_view content);
    void ParseLines(std::string_view text);
    bool Feed(std::string_view piece, bool final);
    void RecordLineEnd();
    void ReportParseError(unsigned long lineNumber) const;

    static void XMLCALL OnStartElement(void* self, const XML_Char* name, const XML_Char** attributes);
    static void XMLCALL OnEndElement(void* self, const XML_Char* name);
    static void XMLCALL OnCharacterData(void* self, const XML_Char* text, int length);
    void CharacterData(const XML_Char* text, int length);
};

void XMLCALL XmlConfigReader::Impl::OnStartElement(void* self, const XML_Char* name, const XML_Char** /*attributes*/)
{
    Impl& impl = *static_cast<Impl*>(self);
    if (impl.matchedDepth == impl.depth && impl.depth < impl.requestedPath.size() &&
        impl.requestedPath[impl.depth] == name)
        ++impl.matchedDepth;
    ++impl.depth;
    if (impl.AtRequestedElement()) {
        impl.inOccurrence = true;
        impl.occurrence.clear();
        ++impl.seen;
    }
}

void XMLCALL XmlConfigReader::Impl::OnEndElement(void* self, const XML_Char* /*name*/)
{
    Impl& impl = *static_cast<Impl*>(self);
    if (impl.depth > 0) {
        if (impl.matchedDepth == impl.depth)
            --impl.matchedDepth;
        --impl.depth;
    }
    if (impl.inOccurrence && impl.depth < impl.requestedPath.size()) {
        // An occurrence without text leaves the earlier value in place.
        if (!impl.occurrence.empty()) {
            impl.occurrences.push_back(impl.occurrence);
            impl.result.swap(impl.occurrence);
        }
        impl.inOccurrence = false;
        impl.occurrence.clear();
    }
}

void XMLCALL XmlConfigReader::Impl::OnCharacterData(void* self, const XML_Char* text, int length)
{
    static_cast<Impl*>(self)->CharacterData(text, length);
}

void XmlConfigReader::Impl::CharacterData(const XML_Char* text, int length)
{
    if (!inOccurrence || !AtRequestedElement() || length <= 0)
        return;

    const long long start = XML_GetCurrentByteIndex(parser.get());
    const long long count = XML_GetCurrentByteCount(parser.get());
    // Plain text arrives byte for byte as it was fed; a reference or text
    // converted from another encoding does not, so positions inside such a
    // piece cannot be mapped and its line ends count as lying before it.
    const bool sameBytes = count == length;

    const long long end = start + count;
    std::size_t used = 0;

    long long blanksBefore = 0;
    for (; used < lineEnds.size(); ++used) {
        const LineEnds& lineEnd = lineEnds[used];
        if (lineEnd.position > start && (sameBytes || lineEnd.position >= end))
            break;
        blanksBefore += lineEnd.count;
    }
    if (!occurrence.empty())
        occurrence.append(static_cast<std::size_t>(blanksBefore), ' ');

    // A piece can also run across a line end when the parser held back the
    // last bytes of a line (a trailing ']' may start "]]>"), or when a line
    // end splits a UTF-8 character, whose bytes then join as a broken tag's
    // do; the blank goes after that character, keeping the value UTF-8.
    long long copied = 0;
    for (; used < lineEnds.size() && lineEnds[used].position < end; ++used) {
        long long offset = lineEnds[used].position - start;
        while (offset < length && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
            ++offset;
        occurrence.append(text + copied, static_cast<std::size_t>(offset - copied));
        occurrence.append(static_cast<std::size_t>(lineEnds[used].count), ' ');
        copied = offset;
    }
    occurrence.append(text + copied, static_cast<std::size_t>(length - copied));
    lineEnds.erase(lineEnds.begin(), lineEnds.begin() + static_cast<std::ptrdiff_t>(used));

    // Nested entities can expand a small file into any amount of text.
    if (occurrence.size() > kMaxValueSize) {
        inOccurrence = false;
        occurrence.clear();
        XML_StopParser(parser.get(), XML_FALSE);
    }
}

void XmlConfigReader::Impl::ExtendRequestedPath(const std::string& path)
{
    std::string::size_type begin = 0;
    for (;;) {
        const std::string::size_type slash = path.find('/', begin);
        requestedPath.push_back(path.substr(begin, slash == std::string::npos ? slash : slash - begin));
        if (slash == std::string::npos)
            break;
        begin = slash + 1;
    }
}

void XmlConfigReader::Impl::Parse(std::string_view content)
{
    // Expat takes an encoding only before its first byte; a reader already
    // past its document gets nothing but errors from here anyway.
    const auto useUtf8 = [this] { XML_SetEncoding(parser.get(), "UTF-8"); };

    if (StartsWith(content, "\xEF\xBB\xBF")) {
        useUtf8();
        ParseLines(content.substr(3));
    } else if (StartsWith(content, "\xFF\xFE") || StartsWith(content, "\xFE\xFF")) {
        // Converted whole, so that lines, line numbers and blanks come out
        // as for the same file in UTF-8.
        useUtf8();
        ParseLines(Utf16ToUtf8(content.substr(2), content[0] == '\xFE'));
    } else {
        ParseLines(content);
    }
    // Text read before an error or an unfinished document is still the value.
    if (inOccurrence && !occurrence.empty()) {
        occurrences.push_back(occurrence);
        result = occurrence;
    }
}

void XmlConfigReader::Impl::ParseLines(std::string_view text)
{
    unsigned long lineNumber = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        ++lineNumber;
        const std::size_t newline = text.find('\n', begin);
        const bool hasLineEnd = newline != std::string_view::npos;
        std::string_view line = text.substr(begin, hasLineEnd ? newline - begin : std::string_view::npos);
        begin = hasLineEnd ? newline + 1 : text.size();
        if (hasLineEnd && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            const std::size_t last = line.find_last_not_of(" \t");
            const bool final = !hasLineEnd;
            if (!Feed(line.substr(first, last - first + 1), final)) {
                ReportParseError(lineNumber);
                return;
            }
            if (final)
                return;
        }
        if (hasLineEnd)
            RecordLineEnd();
        // Outside the requested element no line end can come between two of
        // its pieces: forget them so a long file costs no memory.
        if (!inOccurrence)
            lineEnds.clear();
    }
}

bool XmlConfigReader::Impl::Feed(std::string_view piece, bool final)
{
    if (XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), final) == XML_STATUS_ERROR)
        return false;
    fedBytes += static_cast<long long>(piece.size());
    return true;
}

void XmlConfigReader::Impl::RecordLineEnd()
{
    if (!lineEnds.empty() && lineEnds.back().position == fedBytes)
        ++lineEnds.back().count;
    else
        lineEnds.push_back(LineEnds{fedBytes, 1});
}

void XmlConfigReader::Impl::ReportParseError(unsigned long lineNumber) const
{
    const XML_LChar* message = XML_ErrorString(XML_GetErrorCode(parser.get()));
    const std::string report = "Parse error at line: " + std::to_string(lineNumber) + "erromsg: " +
                               (message ? message : "") + "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
}

XmlConfigReader::XmlConfigReader() : m_impl(std::make_unique<Impl>()) {}

XmlConfigReader::~XmlConfigReader() = default;

bool XmlConfigReader::CanRead(const std::string& file, std::string& why)
{
    std::string content;
    return ReadBounded(file, content, why);
}

bool XmlConfigReader::CanRead(const std::string& file)
{
    std::string why;
    return CanRead(file, why);
}

bool XmlConfigReader::Init()
{
    *m_impl = Impl();
    m_impl->parser.reset(XML_ParserCreate(nullptr));
    XML_Parser parser = m_impl->parser.get();
    if (!parser)
        return false;
    XML_SetUserData(parser, m_impl.get());
    XML_SetElementHandler(parser, Impl::OnStartElement, Impl::OnEndElement);
    XML_SetCharacterDataHandler(parser, Impl::OnCharacterData);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
    // Each line's events must happen while that line is fed: the error line
    // names the line being fed, and line ends are placed by position.
    XML_SetReparseDeferralEnabled(parser, XML_FALSE);
#endif
    return true;
}

std::string XmlConfigReader::Lookup(const std::string& path, const std::string& file)
{
    std::string content;
    std::string why;
    if (path.empty() || !ReadBounded(file, content, why))
        return std::string();
    return LookupInContent(path, content);
}

std::string XmlConfigReader::LookupInContent(const std::string& path, std::string_view content)
{
    if (path.empty() || content.size() > kMaxFileSize)
        return std::string();
    m_impl->ExtendRequestedPath(path);
    if (m_impl->parser)
        m_impl->Parse(content);
    return m_impl->result;
}

std::size_t XmlConfigReader::Seen() const
{
    return m_impl->seen;
}

const std::vector<std::string>& XmlConfigReader::Occurrences() const
{
    return m_impl->occurrences;
}
