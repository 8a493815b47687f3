// Deltas: a published file may come with deltas, each the change from one
// earlier version of it (its base) to the version published, made by
// `launcher-sign delta`. A delta is a file of the release of its own, listed
// and served as every file is, named
//
//   launcher-deltas/<base>-<result>
//
// by the two checksums (40 hex digits, as the file list has them) of the
// file's base and of its published version. A checksum covers the file's
// path, so the name says which file a delta builds and from what. Its
// content is one zstd frame made with the base as its prefix (zstd's
// "patch from"), declaring the result's size and carrying its checksum.
//
// The launcher never downloads them as files: it fetches the one a file
// needs and builds the file from it. Clients that know nothing of them
// download them as any other file.
//
// No state; any thread.
#ifndef LAUNCHER_PATCH_DELTAFILES_H
#define LAUNCHER_PATCH_DELTAFILES_H

#include <Ice/BuiltinSequences.h>

#include <string>

namespace DeltaFiles
{

// The folder at the top of a release that holds them.
extern const char* const kFolder;

// Whether `path` ('/'-separated, relative to the data directory) is the
// folder or lies below it.
bool IsDelta(const std::string& path);

// The path of the delta that builds the file whose checksum is `result`
// from the version whose checksum is `base`.
std::string PathOf(const Ice::ByteSeq& base, const Ice::ByteSeq& result);

// Whether `path` is the path of a delta, by its form; then its two
// checksums as 40 hex digits each.
bool Parse(const std::string& path, std::string& base, std::string& result);

} // namespace DeltaFiles

#endif
