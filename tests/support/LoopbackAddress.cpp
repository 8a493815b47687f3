/*
 * Fills in an IPv4 socket address on the loopback interface, in network byte order.
 */
#include "support/LoopbackAddress.h"

#include <arpa/inet.h>

#include <cstdint>

sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
