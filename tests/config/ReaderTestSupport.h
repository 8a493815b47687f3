// Helpers shared by the reader's tests.
#ifndef LAUNCHER_TESTS_CONFIG_READERTESTSUPPORT_H
#define LAUNCHER_TESTS_CONFIG_READERTESTSUPPORT_H

#include <cstddef>
#include <string>
#include <string_view>

// The line the reader writes to stderr for a parse error.
inline std::string ErrorLine(int line, const std::string& message)
{
    return "Parse error at line: " + std::to_string(line) + "erromsg: " + message + "\n";
}

// The bytes of UTF-16 text in the given byte order. The compiler encodes
// the u"" literals, so no converter of our own stands between the text and
// the bytes; a text starting with u'\uFEFF' brings its byte-order mark.
inline std::string Utf16Bytes(std::u16string_view units, bool bigEndian)
{
    std::string bytes;
    for (const char16_t unit : units) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

inline std::string LittleEndian(std::u16string_view units) { return Utf16Bytes(units, false); }
inline std::string BigEndian(std::u16string_view units) { return Utf16Bytes(units, true); }

// A document of exactly `size` bytes whose start/server is "h:1".
inline std::string DocumentOfSize(std::size_t size)
{
    const std::string head = "<start><server>h:1</server><!--";
    const std::string tail = "--></start>\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

#endif
