// A certificate authority and a server certificate for 127.0.0.1 that it
// signed, plus a second authority that signed nothing of ours. PEM files made
// with the openssl command.
#ifndef LAUNCHER_TESTS_TESTCERTIFICATES_H
#define LAUNCHER_TESTS_TESTCERTIFICATES_H

#include "support/TempDir.h"

#include <string>

class TestCertificates
{
public:
    TestCertificates(); // throws when openssl fails

    const std::string& Dir() const { return m_dir.Path(); }
    // File names inside Dir().
    static const char* TrustedCa() { return "ca.pem"; }
    static const char* OtherCa() { return "other-ca.pem"; }
    static const char* ServerCert() { return "server.pem"; }
    static const char* ServerKey() { return "server.key"; }

private:
    TempDir m_dir;
};

#endif
