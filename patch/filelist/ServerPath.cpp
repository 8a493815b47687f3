#include "patch/filelist/ServerPath.h"

#include <cctype>
#include <cstdint>

namespace ServerPath
{

namespace
{
bool IsAsciiLetter(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

char Upper(char c)
{
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Whether `name` (ASCII compared without case) equals `device`.
bool SameAscii(const std::string& name, const char* device)
{
    std::string::size_type i = 0;
    for (; device[i] != '\0'; ++i)
        if (i >= name.size() || Upper(name[i]) != device[i])
            return false;
    return i == name.size();
}

// Whether Windows takes a file named `component` for a device: the part
// before the first dot, blanks at its end dropped, is a device's name.
// COM and LPT count with a digit 1-9, or with a superscript one, two or
// three, which Windows also accepts.
bool IsDeviceName(const std::string& component)
{
    std::string stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (SameAscii(stem, device))
            return true;
    if (stem.size() < 4 || !(SameAscii(stem.substr(0, 3), "COM") || SameAscii(stem.substr(0, 3), "LPT")))
        return false;
    const std::string number = stem.substr(3);
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

// Whether `component` has the form of a short alias that Windows makes for
// a long name: up to eight characters, a '~' and digits at the end of the
// part before the dot, and at most three characters after it.
bool IsShortAlias(const std::string& component)
{
    const std::string::size_type dot = component.find('.');
    const std::string base = component.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : component.substr(dot + 1);
    if (base.size() < 3 || base.size() > 8 || extension.size() > 3 || extension.find('.') != std::string::npos)
        return false;
    std::string::size_type digits = base.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(base[digits - 1])))
        --digits;
    return digits < base.size() && digits >= 2 && base[digits - 1] == '~';
}

// Why Windows could not hold a file named `component`, or "".
std::string ComponentProblem(const std::string& component, bool top)
{
    if (component.empty() || component == "." || component == "..")
        return "an empty, \".\" or \"..\" folder name";
    for (const char c : component)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*')
            return "a character that Windows does not allow in a name";
    }
    if (component.back() == '.' || component.back() == ' ')
        return "a name that ends in a dot or a blank, which Windows drops";
    if (IsDeviceName(component))
        return "a name that Windows reserves for a device";
    if (top && IsShortAlias(component))
        return "a short (8.3) name, which Windows may take for one of the launcher's own files";
    return std::string();
}

// Decodes one UTF-8 character at `text[i]`, moving `i` past it; false for a
// byte sequence that is not UTF-8.
bool Decode(const std::string& text, std::string::size_type& i, std::uint32_t& code)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int more = 0;
    if (lead < 0x80)
        code = lead;
    else if ((lead & 0xe0) == 0xc0)
        code = lead & 0x1f, more = 1;
    else if ((lead & 0xf0) == 0xe0)
        code = lead & 0x0f, more = 2;
    else if ((lead & 0xf8) == 0xf0)
        code = lead & 0x07, more = 3;
    else
        return false;
    if (i + more >= text.size())
        return false;
    for (int k = 1; k <= more; ++k)
    {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80)
            return false;
        code = (code << 6) | (next & 0x3f);
    }
    i += more + 1;
    return true;
}

void Encode(std::uint32_t code, std::string& out)
{
    if (code < 0x80)
        out += static_cast<char>(code);
    else if (code < 0x800)
    {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else
    {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

bool In(std::uint32_t code, std::uint32_t first, std::uint32_t last)
{
    return code >= first && code <= last;
}

// The upper case of one character, where it is a letter of the alphabets
// WindowsCase names; itself otherwise. In the ranges of pairs, each upper
// case letter comes right before its lower case one.
std::uint32_t UpperCase(std::uint32_t c)
{
    if (In(c, 'a', 'z') || (In(c, 0xe0, 0xfe) && c != 0xf7) || In(c, 0x3b1, 0x3c1) || In(c, 0x3c3, 0x3cb) ||
        In(c, 0x430, 0x44f) || In(c, 0xff41, 0xff5a))
        return c - 0x20;
    if (c == 0xff)
        return 0x178;
    if (In(c, 0x450, 0x45f))
        return c - 0x50;
    if (In(c, 0x561, 0x586))
        return c - 0x30;
    if (c == 0x3ac)
        return 0x386;
    if (In(c, 0x3ad, 0x3af))
        return c - 0x25;
    if (c == 0x3cc)
        return 0x38c;
    if (In(c, 0x3cd, 0x3ce))
        return c - 0x3f;
    const bool oddIsLower = In(c, 0x101, 0x12f) || In(c, 0x133, 0x137) || In(c, 0x14b, 0x177) ||
                            In(c, 0x461, 0x481) || In(c, 0x48b, 0x4bf) || In(c, 0x4d1, 0x52f) ||
                            In(c, 0x1e01, 0x1e95) || In(c, 0x1ea1, 0x1eff);
    if (oddIsLower && c % 2 == 1)
        return c - 1;
    const bool evenIsLower = In(c, 0x13a, 0x148) || In(c, 0x17a, 0x17e) || In(c, 0x4c2, 0x4ce);
    if (evenIsLower && c % 2 == 0)
        return c - 1;
    return c;
}
} // namespace

bool StaysInside(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    // Each component is compared whole: "a/../b" fails at its second one, "..a/b" passes. The last
    // component ends at path.size(), so a final ".." is caught too.
    for (std::string::size_type start = 0; start <= path.size();)
    {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool IsSafe(const std::string& path)
{
    if (path.find('\\') != std::string::npos)
        return false;
    // "C:" anywhere at the start of the path, as Windows would take it.
    if (path.size() >= 2 && path[1] == ':' && IsAsciiLetter(path[0]))
        return false;
    return StaysInside(path);
}

std::string WindowsProblem(const std::string& path)
{
    if (path == ".")
        return std::string();
    std::string::size_type start = 0;
    for (;;)
    {
        const std::string::size_type slash = path.find('/', start);
        const std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const std::string problem = ComponentProblem(component, start == 0);
        if (!problem.empty())
            return problem;
        if (slash == std::string::npos)
            return std::string();
        start = slash + 1;
    }
}

std::string WindowsCase(const std::string& path)
{
    std::string upper;
    upper.reserve(path.size());
    for (std::string::size_type i = 0; i < path.size();)
    {
        std::uint32_t code = 0;
        if (!Decode(path, i, code))
            return path;
        Encode(UpperCase(code), upper);
    }
    return upper;
}

std::string Basename(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace ServerPath
