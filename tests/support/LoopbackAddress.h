// The socket address of a port on 127.0.0.1, where every test's traffic stays.
#ifndef LAUNCHER_TESTS_LOOPBACKADDRESS_H
#define LAUNCHER_TESTS_LOOPBACKADDRESS_H

#include <netinet/in.h>

// `port` 0 lets bind() choose a free one.
sockaddr_in LoopbackAddress(int port);

#endif
