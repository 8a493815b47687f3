// Looks up the text of one element, given by a slash-separated path from the
// root ("start/server"), in a small XML file. The file is read whole, then
// fed to expat line by line; no document tree is built.
//
// - Use: Init(), then one Lookup(); another lookup needs another Init().
//   Each reader has a parser of its own, so readers do not disturb each
//   other; one reader is used by one thread at a time.
// - Only a regular file (or a link to one) of at most kMaxFileSize bytes is
//   read. Anything else - FIFO, device, directory, a larger file - reads as
//   "" at once, without blocking.
// - A UTF-8, UTF-16 LE or UTF-16 BE byte-order mark decides the encoding,
//   whatever the XML declaration says; without one, expat follows the
//   declaration. Values are always UTF-8.
#ifndef LAUNCHER_CONFIG_XMLCONFIGREADER_H
#define LAUNCHER_CONFIG_XMLCONFIGREADER_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class XmlConfigReader
{
public:
    // A configuration file is a few hundred bytes; anything past this is
    // not one, and it bounds what a lookup holds in memory.
    static constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;

    XmlConfigReader();
    ~XmlConfigReader();
    XmlConfigReader(const XmlConfigReader&) = delete;
    XmlConfigReader& operator=(const XmlConfigReader&) = delete;

    // True when Lookup would read `file`: a regular file of at most
    // kMaxFileSize bytes that can be opened and read; otherwise `why` says
    // why not ("it does not exist", "it is larger than 1 MiB", ...).
    static bool CanRead(const std::string& file, std::string& why);
    static bool CanRead(const std::string& file);

    // Makes a fresh parser and forgets everything read before. False only
    // when no parser can be made; opens no file.
    bool Init();

    // The text of the element at `path` in `file`, or "" when the path is
    // empty, CanRead(file) does not hold or the element holds no text. When
    // the element occurs more than once, the last occurrence with text wins.
    // Text running over several lines gets one blank per line end. A parse
    // error writes one line to stderr and keeps what was found before.
    std::string Lookup(const std::string& path, const std::string& file);

    // Lookup on the bytes such a file holds; "" when there are more than
    // kMaxFileSize of them.
    std::string LookupInContent(const std::string& path, std::string_view content);

    // After a lookup: the text of every occurrence that holds text, in the
    // file's order (the last is Lookup's value).
    const std::vector<std::string>& Occurrences() const;
    // After a lookup: how often the element occurred, with text or without.
    std::size_t Seen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

#endif
