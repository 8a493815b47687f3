// The update script is downloaded code: it may run only when it is the very
// file that the patch server published in the run that brought it, checked
// against that run's file list (SHA-1 of the path followed by the bytes).
//
// No state; runs on the thread that calls it, never on Ice's.
#ifndef LAUNCHER_PATCH_UPDATESCRIPTCHECK_H
#define LAUNCHER_PATCH_UPDATESCRIPTCHECK_H

#include <string>

class FileSummary;

class UpdateScriptCheck
{
public:
    enum class Result
    {
        Published,      // a regular file inside the data directory, as published
        Missing,        // no script: nothing to start, nothing to say
        OutsideData,    // not inside the data directory, or not a regular file
        NotPublished,   // the server's list does not name it
        Mismatch,       // its content is not what the server published
        NotStarted      // published, but no process could be started for it
    };

    // Checks `script` (relative to the working directory) against the list
    // `published` of the files of `dataDir`.
    static Result Check(const std::string& script, const std::string& dataDir, const FileSummary& published);

    // Starts `script` hidden at idle priority, with `claim` and `report` (see
    // platform::StartUpdateScript), when Check() says it was published, and
    // returns Published once it is started; otherwise says why not on
    // stderr (nothing when it is missing), with `where` the run concerns.
    static Result StartIfPublished(const std::string& script, const std::string& dataDir,
                                   const FileSummary& published, const std::string& claim = std::string(),
                                   const std::string& report = std::string(), const std::string& where = std::string());

    // A one-line explanation of a refusal, for stderr, without a full stop.
    static std::string Describe(Result result, const std::string& script);
};

#endif
