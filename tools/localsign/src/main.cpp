// halvex-localsign: the local-sign helper. Reads one JSON request on standard
// input, drives a PKCS#11 module for it and writes one JSON answer on standard
// output.
//
//   {"cmd":"list_certs"[,"module":PATH]}
//   {"cmd":"sign","thumbprint":SHA1HEX,"hash_hex":HEX,"pin":PIN[,"module":PATH]}
//   {"cmd":"watch",...}: one JSON line per change of the token set (watch.h)
//
// Exit code: 0 when the answer has ok true, 1 when the operation failed (wrong
// PIN included), 2 for a request that could not be read or understood. The
// answer alone is authoritative. Nothing is written to standard error, and the
// PIN never leaves this process.
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "deadline.h"
#include "os.h"
#include "pkcs11.h"
#include "request.h"
#include "secret_buffer.h"
#include "token_ops.h"
#include "watch.h"

namespace {

using halvex::localsign::SecretBuffer;
using nlohmann::json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadRequest = 2;

// Reads standard input to its end, or to one byte past the size limit.
bool readRequest(SecretBuffer& text, std::string& error)
{
    constexpr std::size_t cap = halvex::localsign::kMaxRequestBytes + 1;
    text.reserve(4096);
    char chunk[4096];
    while (text.size() < cap) {
        const std::size_t want = std::min(sizeof chunk, cap - text.size());
        const long n = halvex::localsign::os::readStandardInput(chunk, want);
        if (n == 0)
            break;
        if (n < 0) {
            error = "cannot read the request from standard input";
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return true;
}

int answer(const json& out)
{
    const std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    halvex::localsign::os::writeStandardOutput(text);
    return out.value("ok", false) ? kExitOk : kExitFailed;
}

int badRequest(const std::string& error)
{
    answer(json{{"ok", false}, {"error", error}});
    return kExitBadRequest;
}

// The PIN passes through this process's memory: no core file or crash dump may
// hold it, and no other process of the same user may read it while it runs.
void keepMemoryPrivate()
{
#if defined(__linux__)
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(_WIN32)
    // No error box that waits with the memory intact, and no heap in a report.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // WerSetFlags(WER_FAULT_REPORTING_FLAG_NOHEAP), looked up at run time: werapi.h
    // declares it only for newer target versions than some tool chains default to.
    using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (const auto setFlags = reinterpret_cast<WerSetFlagsFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "WerSetFlags"))))
            setFlags(1);
    }
#endif
}

} // namespace

int main()
{
    using namespace halvex::localsign;
    keepMemoryPrivate();

    os::prepareStandardStreams();
    SecretBuffer text;
    std::string readError;
    if (!readRequest(text, readError))
        return badRequest(readError);

    ParsedRequest parsed = parseRequest(text);
    text.wipe();
    if (!parsed.request)
        return badRequest(parsed.error);

    Request& req = *parsed.request;
    if (req.cmd == Command::Watch) {
        // Ended with _Exit: a module that stopped answering may still have a thread
        // inside it, and its exit handlers must not run under it.
        try {
            const int code = runWatch(req.watch);
            std::fflush(stdout);
            std::_Exit(code);
        } catch (const std::exception& e) {
            answer(json{{"ok", false}, {"error", std::string("the watch failed: ") + e.what()}});
            std::_Exit(kExitFailed);
        }
    }
    const std::string module = req.module.empty() ? defaultModulePath() : req.module;
    if (req.cmd == Command::ListCerts) {
        // Time-boxed: a module that hangs is named in the answer instead of holding
        // the caller (and the token lock) until the caller gives up.
        auto result = std::make_shared<json>();
        const bool inTime = finishWithin(kModuleTimeLimit, [result, module] {
            try {
                *result = listCerts(module);
            } catch (const std::exception& e) {
                *result = json{{"ok", false}, {"error", std::string("local-sign helper failed: ") + e.what()}};
            }
        });
        if (!inTime) {
            answer(json{{"ok", false},
                {"error", "PKCS#11 module " + module + " did not answer within "
                        + std::to_string(kModuleTimeLimit.count() / 1000) + " s"}});
            // The module's thread is stuck inside it: end without running any of its
            // exit handlers.
            std::_Exit(kExitFailed);
        }
        return answer(*result);
    }
    try {
        return answer(sign(module, req.thumbprint, req.digest, req.pin));
    } catch (const std::exception& e) {
        req.pin.wipe();
        return answer(json{{"ok", false}, {"error", std::string("local-sign helper failed: ") + e.what()}});
    }
}
