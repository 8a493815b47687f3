// What `launcher-sign sign` checks of a folder before it writes anything
// into it: that the launcher installs every name in it on every system
// (see ServerPath::WindowsProblem, CaseClashes, OwnFiles), and that
// icepatch2calc publishes the folder as it stands, neither following a
// link out of it nor passing over or deleting a file of the publisher's.
#ifndef LAUNCHER_TOOLS_SIGNABLEFOLDER_H
#define LAUNCHER_TOOLS_SIGNABLEFOLDER_H

#include <string>
#include <vector>

class SignableFolder
{
public:
    struct Refusal
    {
        std::string path; // '/'-separated, relative to the folder
        std::string reason;
    };

    // Walks `dir` without following links (below a refused folder it does
    // not look) and fills `refusals`, by path. False, with why, when part of
    // the folder cannot be read.
    static bool Check(const std::string& dir, std::vector<Refusal>& refusals, std::string& problem);

    // `path` as a message shows it: a control character as \xNN, so that a
    // name cannot rewrite the terminal. A backslash stays one.
    static std::string Printable(const std::string& path);
};

#endif
