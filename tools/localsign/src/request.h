#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "encoding.h"
#include "secret_buffer.h"

namespace halvex::localsign {

// Requests larger than this are refused unread: a real one is a few hundred bytes.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
// Arrays and objects nested deeper than this are refused unread: a real request is
// one flat object.
inline constexpr std::size_t kMaxNesting = 16;

enum class Command { ListCerts, Sign, Watch };

// What a watch request asks for (see watch.h).
struct WatchOptions {
    std::vector<std::string> modules; // PKCS#11 module paths; "" is the default module
    int intervalMs = 1500;            // time between two looks at the tokens
    int heartbeatMs = 30000;          // longest silence before an "alive" line
    std::string lockPath;             // the token lock file, or "" for none
    long long parentPid = 0;          // the process that asked; 0 when not said
};

struct Request {
    Command cmd = Command::ListCerts;
    std::string module;     // PKCS#11 module path; "" means the default module
    std::string thumbprint; // sign: 40 lower-case hexadecimal digits
    Bytes digest;           // sign: the digest to sign
    SecretBuffer pin;       // sign: the user PIN, never empty
    WatchOptions watch;     // watch: its options
};

struct ParsedRequest {
    std::optional<Request> request;
    std::string error; // set when request is empty; never holds request content
                       // other than the cmd name
};

// Parses and checks one request. Copies of the PIN held by the JSON document
// are wiped before this returns; the caller wipes `text` itself.
ParsedRequest parseRequest(const SecretBuffer& text);

} // namespace halvex::localsign
