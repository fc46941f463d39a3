#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "encoding.h"
#include "secret_buffer.h"

namespace halvex::localsign {

// Answer of list_certs: {"ok":true,"module":..,"certs":[..]} with one entry per
// X.509 certificate object on every initialised token of the module. A module
// that cannot be loaded or used answers ok true with no certificates (and a
// "warnings" list), so that scanning for modules that are not installed is quiet.
nlohmann::json listCerts(const std::string& modulePath);

// Answer of sign: {"ok":true,"signature_hex":..,"module":..,"cert_der_b64":..} or
// {"ok":false,"error":..}. A refused PIN gives the error "WRONG_PIN:" followed by
// the tries left when the token tells them. The PIN is wiped before this returns.
nlohmann::json sign(const std::string& modulePath, const std::string& thumbprint, const Bytes& digest,
    SecretBuffer& pin);

} // namespace halvex::localsign
