// Looks up the text of one element, given by a slash-separated path from the
// root ("start/server"), in a small XML file. The file is streamed line by
// line into expat; no document tree is built.
//
// Use: create an instance, Init(), one Lookup(), delete. The parser state is
// process-wide and shared by every instance, so lookups must not overlap and
// a further lookup needs a new Init().
#ifndef LAUNCHER_CONFIG_XMLCONFIGREADER_H
#define LAUNCHER_CONFIG_XMLCONFIGREADER_H

#include <string>

class XmlConfigReader
{
public:
    // Makes a fresh parser and clears the shared state. False only when no
    // parser can be made; opens no file.
    bool Init();

    // The text of the element at `path` in `file`, or "" when the path is
    // empty, the file cannot be opened or the element holds no text. When the
    // element occurs more than once, the last occurrence with text wins. A
    // parse error writes one line to stderr and keeps what was found before.
    std::string Lookup(const std::string& path, const std::string& file);

private:
    void ParseFile(const std::string& file);
};

#endif
