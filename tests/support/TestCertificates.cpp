/*
 * Builds every key and certificate with one shell script, run inside the object's own temporary
 * directory so that the files vanish together with it.
 */
#include "support/TestCertificates.h"

#include <cstdlib>
#include <stdexcept>

TestCertificates::TestCertificates()
{
    const std::string script =
        "cd '" + m_dir.Path() + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
        "-subj '/CN=Other CA' && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf";
    // The subshell lets one redirection silence the whole chain, and && makes a failure in any
    // step, even the cd, end in a nonzero status.
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
}
