// libFuzzer target for the config reader: the input is the content of a
// start.xml. Besides running clean under the sanitizers, every lookup must
// give valid UTF-8, and a valid UTF-8 input must read the same whether it
// comes with a UTF-8 byte-order mark or converted to UTF-16 in either byte
// order - which holds the UTF-16 decoder to the UTF-8 path.
#include "config/XmlConfigReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Decodes the UTF-8 sequence at `at`; false when there is none (overlong
// forms, surrogates and code points past U+10FFFF are not UTF-8).
bool NextCodePoint(std::string_view text, std::size_t& at, std::uint32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
        code = lead;
        length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
        code = lead & 0x1Fu;
        length = 2;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        code = lead & 0x0Fu;
        length = 3;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        code = lead & 0x07u;
        length = 4;
        minimum = 0x10000;
    } else {
        return false;
    }
    if (text.size() - at < length)
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return false;
        code = code << 6 | (byte(at + i) & 0x3Fu);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    at += length;
    return true;
}

bool IsUtf8(std::string_view text)
{
    std::uint32_t code = 0;
    for (std::size_t at = 0; at < text.size();)
        if (!NextCodePoint(text, at, code))
            return false;
    return true;
}

// `text` must be valid UTF-8.
std::string ToUtf16(std::string_view text, bool bigEndian)
{
    std::string bytes;
    const auto put = [&](std::uint32_t unit) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    };
    put(0xFEFF);
    std::uint32_t code = 0;
    for (std::size_t at = 0; at < text.size() && NextCodePoint(text, at, code);) {
        if (code < 0x10000) {
            put(code);
        } else {
            put(0xD800 + ((code - 0x10000) >> 10));
            put(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    return bytes;
}

std::string LookupOnce(const char* path, std::string_view content)
{
    XmlConfigReader reader;
    if (!reader.Init())
        std::abort();
    return reader.LookupInContent(path, content);
}

// On stdout, as scripts/fuzz.sh closes the target's stderr.
void Fail(const char* what, const char* path)
{
    std::printf("reader_fuzz: %s for %s\n", what, path);
    std::fflush(stdout);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const bool utf8 = IsUtf8(content);
    for (const char* path : {"start/server", "start/start_prog"}) {
        if (!IsUtf8(LookupOnce(path, content)))
            Fail("value is not UTF-8", path);
        if (!utf8)
            continue;
        const std::string withMark = LookupOnce(path, "\xEF\xBB\xBF" + std::string(content));
        if (!IsUtf8(withMark))
            Fail("value is not UTF-8", path);
        if (LookupOnce(path, ToUtf16(content, false)) != withMark)
            Fail("UTF-16 LE reads differently from UTF-8", path);
        if (LookupOnce(path, ToUtf16(content, true)) != withMark)
            Fail("UTF-16 BE reads differently from UTF-8", path);
    }
    return 0;
}
