// The life of a server process on its device directory, the same for
// dq4410-simd and the card service dq4410d:
//
//   server::blockStopSignals();           // first, before any thread starts
//   server::makeParentDirectories(dir);   // then the directory, as the program wants it
//   Cards cards(...);
//   return server::serveDirectory({"dq4410-simd", "simulator", dir, 0600},
//                                 [&](std::string* e) { return cards.start(e); },
//                                 [&] { cards.stop(); });
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace dq4410::server {

// SIGTERM and SIGINT are left to serveDirectory's wait (every thread started
// later inherits the mask); a client that hangs up never kills the server
// (SIGPIPE ignored).
void blockStopSignals();

// Makes the missing parents of dir, private to the user (0700); dir itself
// is left to the caller.
void makeParentDirectories(const std::string& dir);

// Removes what a server that did not stop cleanly left in dir: the control
// node, card nodes and the USB paths written beside them.
void removeStaleNodes(const std::string& dir);

// The lock that keeps a second server off a directory: a file of the
// server's user, mode 0600, that nobody else can open (and so lock).
inline constexpr const char* kServerLock = ".server.lock";

struct ServeOptions {
    const char* program;  // "dq4410-simd": its messages start so
    const char* kind;     // what it is, for "another <kind> already serves DIR"
    std::string dir;
    mode_t lockMode;  // of the serving sign (wire::kSimulatorLock) that the library reads
};

// Serves the directory until SIGTERM or SIGINT: holds its server lock (one
// server per directory) and its serving sign (the library counts the nodes
// only while a live server holds it), clears stale nodes, start()s, says "ready" on standard output,
// waits, stop()s. A failed start is stopped too and said on standard error
// as "<program>: <why>". The exit code: 0, or 1 when the directory is served
// already or the start failed.
int serveDirectory(const ServeOptions& options, const std::function<bool(std::string* error)>& start,
                   const std::function<void()>& stop);

}  // namespace dq4410::server
