// The checksum that the patch server publishes for a file: SHA-1 of its
// path relative to the data directory followed by its bytes, as
// icepatch2calc computes it.
//
// No state; any thread (the download check runs it on a thread of its own).
#ifndef LAUNCHER_PATCH_FILECHECKSUM_H
#define LAUNCHER_PATCH_FILECHECKSUM_H

#include <Ice/Config.h>
#include <Ice/BuiltinSequences.h>

#include <cstddef>
#include <memory>
#include <string>

class FileChecksum
{
public:
    // The checksum of a file published as `relativePath` whose bytes come
    // piece by piece.
    class Running
    {
    public:
        explicit Running(const std::string& relativePath);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        void Add(const unsigned char* bytes, std::size_t size);
        // Once, after the last piece.
        Ice::ByteSeq Finish();

    private:
        struct Hasher;
        std::unique_ptr<Hasher> m_hasher;
    };

    // The checksum of regular file `file`, published as `relativePath`
    // ('/'-separated); empty when it is not a regular file (a link is not
    // followed) or cannot be read.
    static Ice::ByteSeq Of(const std::string& file, const std::string& relativePath);
    // The checksum of a file whose bytes are `content`, published as
    // `relativePath`.
    static Ice::ByteSeq OfContent(const std::string& relativePath, const std::string& content);
    static Ice::ByteSeq OfContent(const std::string& relativePath, const unsigned char* bytes, std::size_t size);
};

#endif
