// Runs icepatch2calc, the tool that lists and compresses a folder for
// icepatch2server, found along PATH.
#ifndef LAUNCHER_TOOLS_ICEPATCH2CALC_H
#define LAUNCHER_TOOLS_ICEPATCH2CALC_H

#include <string>

class Icepatch2Calc
{
public:
    // Runs it on `dir`, with `option` before the folder unless it is null.
    // False, with why, when it cannot be started or fails.
    static bool Run(const char* option, const std::string& dir, std::string& problem);
};

#endif
