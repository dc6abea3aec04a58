// The control socket's wire format, shared by the board and its clients.
// A request is a 32-bit length and the command's words, each ended by NUL;
// `exec` also passes the client's stdin, stdout and stderr. The answer is
// text whose last line is "OK", "ERR <why>" or "EXIT <status>".
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace vb {

// "@name" is an abstract socket: the board listens on "@vboard" inside its
// own network namespace, so programs run in the board can drive it too.
constexpr const char *kInsideSocket = "@vboard";
socklen_t proto_address(const std::string &path, struct sockaddr_un *a);
std::string default_socket_path(const std::string &name);
int proto_connect(const std::string &path);
bool proto_send(int fd, const std::vector<std::string> &args, const int *fds, int nfds);
// Server side: reads one request and up to three passed descriptors.
bool proto_recv(int fd, std::vector<std::string> *args, std::vector<int> *fds);
// Sends the command, reads the whole answer. Returns true for "OK"; `out`
// gets the text before the status line (or the error text).
bool proto_request(const std::string &path, const std::vector<std::string> &args, std::string *out);
// Runs `argv` inside the board, its stdin /dev/null and its stdout and
// stderr gathered into `output`. Returns its exit status, or -1 with the
// board's answer (or "no board") in `why`.
int proto_exec(const std::string &path, const std::vector<std::string> &argv, std::string *output, std::string *why);

}  // namespace vb
