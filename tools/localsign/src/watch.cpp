#include "watch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "deadline.h"
#include "os.h"
#include "pkcs11.h"

namespace halvex::localsign {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxModules = 16;
constexpr std::size_t kMaxPath = 4096;

std::string checkPath(const std::string& path, const char* key)
{
    if (path.find('\0') != std::string::npos)
        return std::string("\"") + key + "\" must not contain a NUL character";
    if (path.size() > kMaxPath)
        return std::string("\"") + key + "\" is too long";
    return {};
}

std::string readInterval(const json& request, const char* key, int low, int high, int& out)
{
    const auto it = request.find(key);
    if (it == request.end() || it->is_null())
        return {};
    if (!it->is_number_integer())
        return std::string("\"") + key + "\" must be a whole number of milliseconds";
    const auto value = it->get<long long>();
    if (value < low || value > high) {
        return std::string("\"") + key + "\" must be between " + std::to_string(low) + " and " + std::to_string(high);
    }
    out = static_cast<int>(value);
    return {};
}

// A module that shows a token stays initialised between looks and is asked again, the
// way a PKCS#11 application normally notices tokens come and go; it is initialised
// afresh at every look while it shows none, and every this many looks in any case, for
// modules that fix their slot list at C_Initialize (SoftHSM2: a token added is seen
// only by a new C_Initialize, while one removed already fails C_GetTokenInfo).
constexpr int kFreshEvery = 20;

// One module of the watch. Loaded once; tried again only when its file changes.
struct Watched {
    std::string path;
    std::unique_ptr<Module> module;
    std::string triedStamp;
    bool tried = false;
    std::string loadError;
    bool hadTokens = false;
    int looksSinceFresh = 0;
    // A look did not return within kModuleTimeLimit: the module is left alone for the
    // rest of the watch (its thread is still inside it).
    bool stuck = false;

    // Not loaded, and its file is as it was when loading failed: there is nothing to
    // call into, so the look needs no thread of its own.
    bool failedAndUnchanged() const { return !module && tried && os::fileStamp(path) == triedStamp; }

    void loadIfChanged()
    {
        if (module)
            return;
        const std::string stamp = os::fileStamp(path);
        if (tried && stamp == triedStamp)
            return;
        tried = true;
        triedStamp = stamp;
        auto candidate = std::make_unique<Module>();
        loadError = candidate->load(path);
        if (loadError.empty())
            module = std::move(candidate);
    }
};

struct Token {
    std::string module;
    CK_SLOT_ID slot = 0;
    std::string label;
    std::string serial;
    std::string model;
    std::string manufacturer;

    auto key() const { return std::tie(module, slot, serial, label, model, manufacturer); }
    bool operator<(const Token& other) const { return key() < other.key(); }
    bool operator==(const Token& other) const { return key() == other.key(); }
};

// Lists the module's initialised tokens, initialising it afresh first when it showed
// none at the last look (or kFreshEvery looks have passed).
void look(Watched& watched, std::vector<Token>& tokens, json& warnings)
{
    watched.loadIfChanged();
    if (!watched.module) {
        warnings.push_back(watched.loadError);
        return;
    }
    Module& module = *watched.module;
    if (!watched.hadTokens || ++watched.looksSinceFresh >= kFreshEvery) {
        module.finalize();
        watched.looksSinceFresh = 0;
    }
    if (std::string error = module.initialize(); !error.empty()) {
        watched.hadTokens = false;
        warnings.push_back(std::move(error));
        return;
    }
    const std::size_t before = tokens.size();
    std::string slotError;
    const auto slots = module.slotsWithToken(slotError);
    if (!slots)
        warnings.push_back(watched.path + ": " + slotError);
    for (CK_SLOT_ID slot : slots.value_or(std::vector<CK_SLOT_ID>{})) {
        CK_TOKEN_INFO info{};
        // A token that went away under the module (SoftHSM2 answers so for a
        // token store that was removed) is simply not there.
        if (module.fn()->C_GetTokenInfo(slot, &info) != CKR_OK)
            continue;
        // A blank token (SoftHSM2 always offers one) holds nothing to list.
        if (!(info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        tokens.push_back(Token{watched.path, slot, trimmedField(info.label, sizeof info.label),
            trimmedField(info.serialNumber, sizeof info.serialNumber), trimmedField(info.model, sizeof info.model),
            trimmedField(info.manufacturerID, sizeof info.manufacturerID)});
    }
    watched.hadTokens = tokens.size() > before;
    if (!watched.hadTokens)
        module.finalize();
}

json tokensLine(const std::vector<Token>& tokens, json warnings)
{
    json list = json::array();
    for (const Token& t : tokens) {
        list.push_back(json{{"module", t.module}, {"slot", static_cast<unsigned long long>(t.slot)},
            {"label", t.label}, {"serial", t.serial}, {"model", t.model}, {"manufacturer", t.manufacturer}});
    }
    json line{{"ok", true}, {"event", "tokens"}, {"tokens", std::move(list)}};
    if (!warnings.empty())
        line["warnings"] = std::move(warnings);
    return line;
}

std::string stuckText(const std::string& path)
{
    return "PKCS#11 module " + path + " did not answer within " + std::to_string(kModuleTimeLimit.count() / 1000)
        + " s; no longer watched";
}

bool writeLine(const json& line)
{
    return os::writeStandardOutput(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

} // namespace

std::string parseWatchOptions(const json& request, const std::string& module, WatchOptions& options)
{
    options = WatchOptions{};
    const auto modules = request.find("modules");
    if (modules != request.end() && !modules->is_null()) {
        if (!modules->is_array())
            return "\"modules\" must be a list of texts";
        if (modules->size() > kMaxModules)
            return "\"modules\" names more than " + std::to_string(kMaxModules) + " modules";
        for (const json& item : *modules) {
            if (!item.is_string())
                return "\"modules\" must be a list of texts";
            const auto& path = item.get_ref<const std::string&>();
            if (std::string error = checkPath(path, "modules"); !error.empty())
                return error;
            options.modules.push_back(path);
        }
    }
    if (options.modules.empty())
        options.modules.push_back(module);

    if (std::string error = readInterval(request, "interval_ms", 10, 60000, options.intervalMs); !error.empty())
        return error;
    if (std::string error = readInterval(request, "heartbeat_ms", 100, 3600000, options.heartbeatMs);
        !error.empty())
        return error;

    const auto parent = request.find("parent_pid");
    if (parent != request.end() && !parent->is_null()) {
        if (!parent->is_number_integer() || parent->get<long long>() <= 0)
            return "\"parent_pid\" must be a process id";
        options.parentPid = parent->get<long long>();
    }

    const auto lock = request.find("lock");
    if (lock != request.end() && !lock->is_null()) {
        if (!lock->is_string())
            return "\"lock\" must be a text";
        options.lockPath = lock->get<std::string>();
        if (std::string error = checkPath(options.lockPath, "lock"); !error.empty())
            return error;
    }
    return {};
}

int runWatch(const WatchOptions& options)
{
    os::followParent(options.parentPid);
    if (os::parentGone())
        return 0;
    // A thread of its own waits for the parent to end, so the watch also ends while a
    // module holds the main thread. It sleeps in the system's wait: a watch at rest
    // wakes only for its looks.
    std::thread([] {
        os::waitForParentEnd();
        std::_Exit(0);
    }).detach();

    // Shared with the thread of each look, which may outlive a look that timed out.
    std::vector<std::shared_ptr<Watched>> watched;
    for (const std::string& path : options.modules) {
        const std::string effective = path.empty() ? defaultModulePath() : path;
        const bool seen = std::any_of(watched.begin(), watched.end(),
            [&](const std::shared_ptr<Watched>& w) { return w->path == effective; });
        if (!seen) {
            auto w = std::make_shared<Watched>();
            w->path = effective;
            watched.push_back(std::move(w));
        }
    }

    std::unique_ptr<os::FileLock> lock;
    std::string lockWarning;
    if (!options.lockPath.empty()) {
        lock = os::FileLock::open(options.lockPath);
        if (!lock)
            lockWarning = "cannot open the token lock " + options.lockPath + "; looking without it";
    }

    const auto interval = std::chrono::milliseconds(options.intervalMs);
    const auto heartbeat = std::chrono::milliseconds(options.heartbeatMs);
    // The looks run on one kept thread, time-boxed; a module that overruns keeps that
    // thread and the next look takes a new one.
    std::unique_ptr<BoxedWorker> worker;
    std::vector<Token> last;
    bool first = true;
    Clock::time_point lastWrite = Clock::now();

    for (;;) {
        if (os::parentGone())
            return 0;
        // While another process holds the token lock (a signature, a listing),
        // this look is skipped; the next one comes an interval later.
        if (!lock || lock->tryLock()) {
            std::vector<Token> tokens;
            json warnings = json::array();
            if (!lockWarning.empty())
                warnings.push_back(lockWarning);
            bool newlyStuck = false;
            for (const std::shared_ptr<Watched>& w : watched) {
                if (w->stuck) {
                    warnings.push_back(stuckText(w->path));
                    continue;
                }
                if (w->failedAndUnchanged()) {
                    warnings.push_back(w->loadError);
                    continue;
                }
                struct Found {
                    std::vector<Token> tokens;
                    json warnings = json::array();
                };
                auto found = std::make_shared<Found>();
                if (!worker || worker->spent())
                    worker = std::make_unique<BoxedWorker>();
                const bool inTime = worker->run(kModuleTimeLimit, [w, found] {
                    try {
                        look(*w, found->tokens, found->warnings);
                    } catch (const std::exception& e) {
                        found->tokens.clear();
                        found->warnings.push_back(w->path + ": " + e.what());
                    }
                });
                if (!inTime) {
                    w->stuck = true;
                    newlyStuck = true;
                    warnings.push_back(stuckText(w->path));
                    continue;
                }
                tokens.insert(tokens.end(), found->tokens.begin(), found->tokens.end());
                for (json& warning : found->warnings)
                    warnings.push_back(std::move(warning));
            }
            if (lock)
                lock->unlock();
            std::sort(tokens.begin(), tokens.end());
            if (first || newlyStuck || tokens != last) {
                if (!writeLine(tokensLine(tokens, std::move(warnings))))
                    return 0;
                last = std::move(tokens);
                first = false;
                lastWrite = Clock::now();
            }
        }
        if (Clock::now() - lastWrite >= heartbeat) {
            if (!writeLine(json{{"ok", true}, {"event", "alive"}}))
                return 0;
            lastWrite = Clock::now();
        }
        os::sleepFor(interval);
    }
}

} // namespace halvex::localsign
