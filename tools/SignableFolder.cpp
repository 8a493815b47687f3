/*
 * Walks a release folder and collects the names that must not be signed. Check makes two passes
 * with one Walk: Folder goes down the tree, has Classify sort each entry into published,
 * icepatch2calc's own or refused, and records the published paths; Clashes then compares those
 * paths with each other, which needs the whole list. Both add to the caller's refusals, which
 * Check sorts at the end. A refused name does not end the walk, so one run reports them together;
 * a folder or entry that cannot be read does.
 */
#include "tools/SignableFolder.h"

#include "patch/filelist/CaseClashes.h"
#include "patch/filelist/OwnFiles.h"
#include "patch/filelist/ServerPath.h"
#include "patch/release/ReleaseManifest.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace
{
// The suffixes icepatch2calc keeps for itself (its compressed copies, the
// checksums of the IcePatch before it): it never publishes such a name, and
// deletes the file unless a non-empty file of the name without the suffix
// stands beside it.
bool HasCalcSuffix(const std::string& name)
{
    // What follows the last dot counts, in exactly this letter case: "maps.tar.bz2" gives "bz2"
    // and matches, "maps.bz2.txt" gives "txt" and does not.
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string suffix = name.substr(dot + 1);
    return suffix == "bz2" || suffix == "bz2temp" || suffix == "md5" || suffix == "tot";
}

// Whether `name` in `folder` is icepatch2calc's compressed copy of a file
// beside it ("x.bz2" beside the file "x"), which it replaces when it runs.
bool IsCalcCopy(const fs::path& folder, const std::string& name)
{
    const std::string suffix = ".bz2";
    // The size test keeps out a file named just ".bz2", which would leave no name for the
    // original.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string original = name.substr(0, name.size() - suffix.size());
    std::error_code error;
    // An original with such a suffix is not published itself, so "x.md5.bz2" is no copy even with
    // "x.md5" beside it. A link named like the original does not count, as symlink_status does not
    // follow it; a missing original gives false instead of an exception.
    return !HasCalcSuffix(original) && fs::is_regular_file(fs::symlink_status(folder / original, error));
}

// Serves one check: Folder for the top first, then Clashes once. It writes into the caller's
// refusals, which must outlive it.
class Walk
{
public:
    Walk(const fs::path& root, std::vector<SignableFolder::Refusal>& refusals) : m_root(root), m_refusals(refusals) {}

    // Checks the folder `relative` ("" for the top) and what lies below it.
    bool Folder(const std::string& relative, std::string& problem)
    {
        const fs::path folder = relative.empty() ? m_root : m_root / relative;
        std::vector<fs::directory_entry> entries;
        std::error_code error;
        // These forms report through `error` instead of throwing. A failure to open or advance
        // ends the loop just as the last entry does, so `error` is tested afterwards; without that
        // a half-read folder would pass for a complete one.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            entries.push_back(*it);
        if (error)
        {
            problem = "cannot read the folder " + SignableFolder::Printable(folder.string()) + ": " + error.message();
            return false;
        }
        // The system lists entries in no fixed order; sorted, the same folder is always walked the
        // same way.
        std::sort(entries.begin(), entries.end());
        for (const fs::directory_entry& entry : entries)
        {
            const std::string name = entry.path().filename().string();
            const std::string path = relative.empty() ? name : relative + "/" + name;
            // The type of the entry itself, not of a link's target: Classify needs it to see links
            // at all, and the descent below needs it to stay inside the folder.
            const fs::file_status status = entry.symlink_status(error);
            if (error)
            {
                problem = "cannot examine " + SignableFolder::Printable((folder / name).string()) + ": " + error.message();
                return false;
            }
            std::string reason;
            const Kind kind = Classify(folder, name, path, relative.empty(), status, reason);
            if (kind == Kind::CalcOwn)
                continue;
            if (kind == Kind::Refused)
            {
                // Skipping the rest also means that a refused folder is not entered and a refused
                // name takes no part in the clashes.
                m_refusals.push_back({path, reason});
                continue;
            }
            m_published.push_back(path);
            // The string in the deque, not the local `path`, which is gone after this turn of the
            // loop.
            m_clashes.Add(m_published.back());
            if (fs::is_directory(status) && !Folder(path, problem))
                return false;
        }
        return true;
    }

    // After the walk: names that Windows takes for one file.
    void Clashes()
    {
        // The manifest is published too, whether it is there yet or not.
        const std::string manifest = ReleaseManifest::kFileName;
        // Without this, a folder holding only "Release.manifest" would show no clash, though
        // signing puts the manifest beside it.
        if (std::find(m_published.begin(), m_published.end(), manifest) == m_published.end())
        {
            m_published.push_back(manifest);
            m_clashes.Add(m_published.back());
        }
        for (const std::string& path : m_published)
        {
            // Each pair once, named by the publisher's file of the two.
            const std::string* other = m_clashes.Find(path);
            // With "README" and "Readme" both published, only the turn of "Readme" reports, as
            // "README" sorts first.
            if (!other || !(*other < path))
                continue;
            const bool isManifest = path == manifest;
            // The publisher cannot rename the manifest, so when the manifest's own turn finds the
            // clash, the two names change places: the refusal goes to the other file and the
            // message names the manifest.
            m_refusals.push_back({isManifest ? *other : path,
                                  "Windows takes it for `" + SignableFolder::Printable(isManifest ? path : *other) +
                                      "', the same name in another letter case: one would overwrite the other "
                                      "on a player's disk"});
        }
    }

private:
    enum class Kind
    {
        Published, // as it stands
        CalcOwn,   // icepatch2calc's own file, written again when it runs, not published
        Refused    // why in `reason`
    };

    // What becomes of `name` in `folder` (`path` from the top) when signed.
    static Kind Classify(const fs::path& folder, const std::string& name, const std::string& path, bool top,
                         const fs::file_status& status, std::string& reason)
    {
        // Sets the reason together with the kind, so that no refusal goes without one.
        const auto refuse = [&reason](const std::string& why) {
            reason = why;
            return Kind::Refused;
        };
        if (fs::is_symlink(status))
            return refuse("a symbolic link; sign follows none (icepatch2calc would publish whatever it points to, "
                          "inside the folder or not): put a copy of the file or folder there instead");
        if (!fs::is_regular_file(status) && !fs::is_directory(status))
            return refuse("neither a file nor a folder (a pipe, a socket or a device), which icepatch2calc does "
                          "not publish");
        // Has to come before OwnFiles::Names, which covers the summary's name too and would refuse
        // it. A folder of this name falls through to that refusal.
        if (top && name == OwnFiles::kSummary && fs::is_regular_file(status))
            return Kind::CalcOwn;
        if (top && OwnFiles::Names(name))
            return refuse("a name the launcher keeps for its own files at the top of a player's data directory "
                          "(IcePatch2.sum, IcePatch2.log, launcher.pending, launcher.release, launcher.log, in "
                          "any letter case, also with a suffix), which no release may install");
        if (top && name == ReleaseManifest::kFileName)
            return fs::is_regular_file(status) ? Kind::Published // the last one signed, replaced
                                               : refuse("not a file, where sign writes its manifest");
        if (top && name == std::string(ReleaseManifest::kFileName) + ".new")
            return refuse("what is left of a manifest launcher-sign did not finish writing; remove it");
        if (HasCalcSuffix(name))
        {
            // A folder named "x.bz2" is refused even with a file "x" beside it: a compressed copy
            // is a regular file.
            if (fs::is_regular_file(status) && IsCalcCopy(folder, name))
                return Kind::CalcOwn;
            return refuse("a name ending in .bz2, .bz2temp, .md5 or .tot, which icepatch2calc never publishes "
                          "(and deletes, unless it is the copy of a file beside it)");
        }
        if (name.find('\\') != std::string::npos)
            return refuse("a backslash, which Windows takes for a folder separator");
        // Takes the whole path, not only the name; an empty answer means no objection.
        const std::string windows = ServerPath::WindowsProblem(path);
        if (!windows.empty())
            return refuse(windows);
        if (!ReleaseManifest::IsListable(path))
            return refuse("a control character");
        return Kind::Published;
    }

    const fs::path m_root;
    std::vector<SignableFolder::Refusal>& m_refusals;
    // A deque leaves its elements in place when it grows at the end; a vector would move them and
    // leave those addresses dangling.
    std::deque<std::string> m_published; // CaseClashes keeps their addresses
    CaseClashes m_clashes;
};

} // namespace

// On false, `refusals` holds what was found up to then, unsorted and without the clashes.
// `problem` is written only in that case.
bool SignableFolder::Check(const std::string& dir, std::vector<Refusal>& refusals, std::string& problem)
{
    refusals.clear();
    Walk walk(dir, refusals);
    if (!walk.Folder(std::string(), problem))
        return false;
    walk.Clashes();
    // The clashes were appended after the walk's own refusals; this brings both into one order.
    std::sort(refusals.begin(), refusals.end(),
              [](const Refusal& a, const Refusal& b) { return a.path < b.path; });
    return true;
}

std::string SignableFolder::Printable(const std::string& path)
{
    std::string shown;
    for (const char c : path)
    {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would all count as
        // below 0x20; unsigned, they pass through unchanged.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
        {
            // Backslash, 'x', two hex digits and the closing null: a newline becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
        else
            shown += c;
    }
    return shown;
}
