// The update script is downloaded code: it may run only when it is the very
// file that the patch server published. The local summary that the patcher
// writes after a run (<data directory>/IcePatch2.sum) holds, for each file,
// its path, TAB, the SHA-1 of the path followed by the file's bytes in 40 hex
// digits, TAB, the size, TAB, the executable flag.
#ifndef LAUNCHER_PATCH_UPDATESCRIPTCHECK_H
#define LAUNCHER_PATCH_UPDATESCRIPTCHECK_H

#include <string>

class UpdateScriptCheck
{
public:
    enum class Result
    {
        Published,      // a regular file inside the data directory, as published
        Missing,        // no script: nothing to start, nothing to say
        OutsideData,    // not inside the data directory, or not a regular file
        NotPublished,   // the summary does not list it
        Mismatch        // its content is not what the server published
    };

    // Checks `script` (relative to the working directory) against the summary
    // of `dataDir`.
    static Result Check(const std::string& script, const std::string& dataDir);

    // A one-line explanation of a refusal, for stderr.
    static std::string Describe(Result result, const std::string& script);

    // SHA-1 of `relativePath` followed by the file's bytes, as 40 lower-case
    // hex digits; empty when the file cannot be read.
    static std::string Checksum(const std::string& file, const std::string& relativePath);
};

#endif
