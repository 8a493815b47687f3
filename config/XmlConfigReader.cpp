#include "config/XmlConfigReader.h"

#include <expat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

// Owns the current parser; the last one is freed at program end.
struct ParserHandle
{
    XML_Parser parser = nullptr;

    ~ParserHandle() { Reset(nullptr); }

    void Reset(XML_Parser next)
    {
        if (parser)
            XML_ParserFree(parser);
        parser = next;
    }
};

// Process-wide state shared by every reader; only the handlers and the
// reader's own operations touch it, never two lookups at once.
ParserHandle g_parser;
std::vector<std::string> g_requestedPath;
std::vector<std::string> g_elementStack;
std::string g_result;

// The occurrence of the requested element being read, and its text so far.
bool g_inOccurrence = false;
std::string g_occurrence;

// Line ends never reach the parser (a tag broken across lines must join
// without a separator), so where they stood is kept here, as positions in
// the fed bytes, to put one blank per line end between pieces of text.
// Blank lines give several line ends at one position: one entry with a count.
struct LineEnds
{
    long long position;
    long long count;
};
std::vector<LineEnds> g_lineEnds;
long long g_fedBytes = 0;

void* MatchFlag(bool match)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(match ? 1 : 0));
}

bool IsMatch(void* userData)
{
    return reinterpret_cast<std::uintptr_t>(userData) == 1;
}

void SetMatchFlag()
{
    XML_SetUserData(g_parser.parser, MatchFlag(g_elementStack == g_requestedPath));
}

void RecordLineEnd(long long position)
{
    if (!g_lineEnds.empty() && g_lineEnds.back().position == position)
        ++g_lineEnds.back().count;
    else
        g_lineEnds.push_back(LineEnds{position, 1});
}

void KeepOccurrence()
{
    if (!g_occurrence.empty())
        g_result = g_occurrence;
}

void XMLCALL OnStartElement(void* /*userData*/, const XML_Char* name, const XML_Char** /*attributes*/)
{
    g_elementStack.push_back(name);
    if (g_elementStack == g_requestedPath) {
        g_inOccurrence = true;
        g_occurrence.clear();
    }
    SetMatchFlag();
}

void XMLCALL OnEndElement(void* /*userData*/, const XML_Char* /*name*/)
{
    if (!g_elementStack.empty())
        g_elementStack.pop_back();
    if (g_inOccurrence && g_elementStack.size() < g_requestedPath.size()) {
        // An occurrence without text leaves the earlier value in place.
        if (!g_occurrence.empty())
            g_result.swap(g_occurrence);
        g_inOccurrence = false;
        g_occurrence.clear();
    }
    SetMatchFlag();
}

void XMLCALL OnCharacterData(void* userData, const XML_Char* text, int length)
{
    if (!IsMatch(userData) || length <= 0)
        return;

    const long long start = XML_GetCurrentByteIndex(g_parser.parser);
    const long long count = XML_GetCurrentByteCount(g_parser.parser);
    // Plain text arrives byte for byte as it was fed; a reference or text
    // converted from another encoding does not, so positions inside such a
    // piece cannot be mapped and its line ends count as lying before it.
    const bool sameBytes = count == length;

    const long long end = start + count;
    std::size_t used = 0;

    long long blanksBefore = 0;
    for (; used < g_lineEnds.size(); ++used) {
        const LineEnds& lineEnd = g_lineEnds[used];
        if (lineEnd.position > start && (sameBytes || lineEnd.position >= end))
            break;
        blanksBefore += lineEnd.count;
    }
    if (!g_occurrence.empty())
        g_occurrence.append(static_cast<std::size_t>(blanksBefore), ' ');

    // A piece can also run across a line end when the parser held back the
    // last bytes of a line (a trailing ']' may start "]]>").
    long long copied = 0;
    for (; used < g_lineEnds.size() && g_lineEnds[used].position < end; ++used) {
        const long long offset = g_lineEnds[used].position - start;
        g_occurrence.append(text + copied, static_cast<std::size_t>(offset - copied));
        g_occurrence.append(static_cast<std::size_t>(g_lineEnds[used].count), ' ');
        copied = offset;
    }
    g_occurrence.append(text + copied, static_cast<std::size_t>(length - copied));
    g_lineEnds.erase(g_lineEnds.begin(), g_lineEnds.begin() + static_cast<std::ptrdiff_t>(used));
}

void ReportParseError(unsigned long lineNumber)
{
    const XML_LChar* message = XML_ErrorString(XML_GetErrorCode(g_parser.parser));
    std::string report = "Parse error at line: " + std::to_string(lineNumber) + "erromsg: " +
                         (message ? message : "") + "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
}

// Feeds one trimmed line; XML_Parse takes an int length, so a line longer
// than that goes in several parts.
bool Feed(const char* data, std::size_t length, bool final)
{
    do {
        const std::size_t part = length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : length;
        length -= part;
        const bool last = final && length == 0;
        if (XML_Parse(g_parser.parser, data, static_cast<int>(part), last) == XML_STATUS_ERROR)
            return false;
        data += part;
        g_fedBytes += static_cast<long long>(part);
    } while (length > 0);
    return true;
}

} // namespace

bool XmlConfigReader::Init()
{
    std::vector<std::string>().swap(g_requestedPath);
    std::vector<std::string>().swap(g_elementStack);
    g_result.clear();
    g_inOccurrence = false;
    g_occurrence.clear();
    g_lineEnds.clear();
    g_fedBytes = 0;

    g_parser.Reset(XML_ParserCreate(nullptr));
    if (!g_parser.parser)
        return false;
    XML_SetElementHandler(g_parser.parser, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(g_parser.parser, OnCharacterData);
    XML_SetUserData(g_parser.parser, MatchFlag(false));
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
    // Each line's events must happen while that line is fed: the error line
    // names the line being fed, and line ends are placed by position.
    XML_SetReparseDeferralEnabled(g_parser.parser, XML_FALSE);
#endif
    return true;
}

std::string XmlConfigReader::Lookup(const std::string& path, const std::string& file)
{
    if (path.empty())
        return std::string();

    std::string::size_type begin = 0;
    for (;;) {
        const std::string::size_type slash = path.find('/', begin);
        g_requestedPath.push_back(path.substr(begin, slash == std::string::npos ? slash : slash - begin));
        if (slash == std::string::npos)
            break;
        begin = slash + 1;
    }

    ParseFile(file);
    return g_result;
}

void XmlConfigReader::ParseFile(const std::string& file)
{
    if (!g_parser.parser)
        return;
    // Binary, so that a CR LF line end reads the same on every platform.
    std::ifstream in(file, std::ios::in | std::ios::binary);
    if (!in)
        return;

    std::string line;
    unsigned long lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        const bool hasLineEnd = !in.eof();
        if (hasLineEnd && !line.empty() && line.back() == '\r')
            line.pop_back();

        const std::string::size_type first = line.find_first_not_of(" \t");
        if (first != std::string::npos) {
            const std::string::size_type last = line.find_last_not_of(" \t");
            const bool final = !hasLineEnd;
            if (!Feed(line.data() + first, last - first + 1, final)) {
                ReportParseError(lineNumber);
                break;
            }
            if (final)
                break;
        }
        if (hasLineEnd)
            RecordLineEnd(g_fedBytes);
        // Outside the requested element no line end can come between two of
        // its pieces: forget them so a long file costs no memory.
        if (!g_inOccurrence)
            g_lineEnds.clear();
    }
    // Text read before an error or an unfinished document is still the value.
    if (g_inOccurrence)
        KeepOccurrence();
}
