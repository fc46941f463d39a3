#pragma once

// The watch request: one long-lived helper process that follows the tokens of a
// few PKCS#11 modules, so that the application need not start a helper every
// 1.5 seconds just to learn that nothing changed.
//
//   {"cmd":"watch","modules":[PATH,...],"interval_ms":1500,"heartbeat_ms":30000,
//    "lock":LOCKFILE,"parent_pid":PID}
//
// "modules" (or the single "module"; neither means the default module) are
// loaded once. Every interval the helper asks each loaded module for the slots
// with a token (C_GetSlotList with tokenPresent) and each token's information.
// A module that shows a token stays initialised and is asked again; one that
// shows none is finalised and initialised afresh at every look (and any module
// every 20 looks): SoftHSM2 fixes its slot list at C_Initialize and never
// reports a token added later, nor does it or p11-kit's proxy signal anything
// through C_WaitForSlotEvent. A module that cannot be loaded is tried again
// when its file changes. With "lock", each look is made under the token lock
// and skipped while someone else holds it.
//
// Output, one JSON object per line:
//   {"ok":true,"event":"tokens","tokens":[{"module":..,"slot":N,"label":..,
//     "serial":..,"model":..,"manufacturer":..}],"warnings":[..]}
//       at start and whenever the set of tokens changes (initialised tokens only);
//   {"ok":true,"event":"alive"} after heartbeat_ms without another line;
//   {"ok":false,"error":..} for a request it cannot serve, then it ends.
// Each look at a module is time-boxed (kModuleTimeLimit); a module that does not
// answer in time is named in "warnings" and left out from then on, so that it hides
// no other module's token. The watch ends when its parent ends (also while a module
// hangs, and when the parent named by "parent_pid" had ended before the watch began),
// when standard output is closed, or when it is killed. It never reads a PIN or opens
// a session.

#include <string>

#include <nlohmann/json.hpp>

#include "request.h"

namespace halvex::localsign {

// Reads the watch keys of a request into `options`; `module` is the request's
// "module" key, already checked. Returns an error text, or "".
std::string parseWatchOptions(const nlohmann::json& request, const std::string& module, WatchOptions& options);

// Runs the watch until its parent or reader is gone. Returns the exit code.
int runWatch(const WatchOptions& options);

} // namespace halvex::localsign
