// Conversions between socket addresses of the system and their texts, shared
// by the socket and peer-owner files. Included only by *_posix.cpp files.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "platform/socket.h"

namespace kiv::platform::posix {

// "127.0.0.1:50731" or "[::1]:50731"; nullopt for a family other than IP.
std::optional<std::string> address_text(const sockaddr_storage& address);

// The system form of `address`; nullopt when its ip is not IPv4 or IPv6 text.
std::optional<sockaddr_storage> socket_address_of(const SocketAddress& address);

}  // namespace kiv::platform::posix
