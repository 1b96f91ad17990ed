/*
 * Finds the socket of a request by walking /proc/self/fd, which ties it to Linux, and comparing
 * both ends of each descriptor with the addresses in the request.
 */
#include "connection.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>

namespace veydra::boxsim {
namespace {

struct Address {
    std::string host;
    int port = -1;

    bool operator==(const Address&) const = default;
};

// The numeric address of one end of a socket, as the HTTP server writes it into requests.
template <class GetName>
std::optional<Address> socket_end(int fd, GetName get_name) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // Fails for plain files and unconnected sockets; the resulting nullopt equals no Address.
    if (get_name(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // The numeric flags avoid name lookups and give text comparable with the request's.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return std::nullopt;
    }
    return Address{host, std::stoi(port)};
}

}  // namespace

bool cut_connection(const httplib::Request& request) {
    const Address local{request.local_addr, request.local_port};
    const Address remote{request.remote_addr, request.remote_port};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) {
            continue;
        }
        // Both ends must match in this order: a client socket in the same process has them
        // swapped.
        if (socket_end(fd, getpeername) == remote && socket_end(fd, getsockname) == local) {
            // Shuts down without closing, since the descriptor still belongs to the server.
            return shutdown(fd, SHUT_RDWR) == 0;
        }
    }
    return false;
}

}  // namespace veydra::boxsim
