/*
 * Turns the raw bytes of one request into a checked Request, or into an error text. parseRequest
 * handles size, blank input and JSON syntax, then hands the document to parseDocument, which reads
 * the fields in a fixed order and stops at the first one that fails. Field values are only pointed
 * at while they are checked; what the Request keeps is copied or decoded, because the document's
 * strings are wiped before the result goes back.
 */
#include "request.h"

#include <nlohmann/json.hpp>

#include "watch.h"

namespace halvex::localsign {

namespace {

using nlohmann::json;

// Wipes every string of the document in place, so the PIN does not stay behind
// in freed memory once the document is destroyed.
void wipeStrings(json& value)
{
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
    } else if (value.is_structured()) {
        // Iterating a JSON object yields its values, so the same loop serves arrays and objects.
        for (auto& item : value)
            wipeStrings(item);
    }
}

// A cmd name as it may appear in an error text: printable ASCII, bounded.
std::string printableName(const std::string& name)
{
    std::string out;
    for (char c : name) {
        // Tested before each character: a 40-character name comes out whole, a 41-character one as
        // its first 40 characters and "...".
        if (out.size() >= 40) {
            out += "...";
            break;
        }
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

// Has three outcomes: value set, error set, or neither for an optional field that is absent. The
// pointer refers into the JSON document and is good only while that document is alive and not yet
// wiped.
struct TextField {
    const std::string* value = nullptr;
    std::string error;
};

TextField textField(const json& request, const char* key, bool required)
{
    TextField field;
    const auto it = request.find(key);
    if (it == request.end() || it->is_null()) {
        if (required)
            field.error = std::string("request is missing \"") + key + "\"";
        return field;
    }
    if (!it->is_string()) {
        field.error = std::string("\"") + key + "\" must be a text";
        return field;
    }
    field.value = &it->get_ref<const std::string&>();
    return field;
}

ParsedRequest fail(std::string error)
{
    ParsedRequest out;
    out.error = std::move(error);
    return out;
}

ParsedRequest parseDocument(const json& doc)
{
    if (!doc.is_object())
        return fail("request must be a JSON object");

    const TextField cmd = textField(doc, "cmd", true);
    if (!cmd.error.empty())
        return fail(cmd.error);

    Request req;
    // The dereference relies on textField, which leaves value null without an error only for
    // optional fields.
    if (*cmd.value == "list_certs") {
        req.cmd = Command::ListCerts;
    } else if (*cmd.value == "sign") {
        req.cmd = Command::Sign;
    } else if (*cmd.value == "watch") {
        req.cmd = Command::Watch;
    } else {
        return fail("unknown cmd \"" + printableName(*cmd.value) + "\" (expected list_certs, sign or watch)");
    }

    const TextField module = textField(doc, "module", false);
    if (!module.error.empty())
        return fail(module.error);
    if (module.value) {
        // dlopen() stops at a NUL byte and would load a different path.
        if (module.value->find('\0') != std::string::npos)
            return fail("\"module\" must not contain a NUL character");
        if (module.value->size() > 4096)
            return fail("\"module\" is too long");
        req.module = *module.value;
    }

    // The module must have been read by now: parseWatchOptions falls back to it when the request
    // lists no modules.
    if (req.cmd == Command::Watch) {
        if (std::string error = parseWatchOptions(doc, req.module, req.watch); !error.empty())
            return fail(error);
    }

    if (req.cmd == Command::ListCerts || req.cmd == Command::Watch) {
        ParsedRequest out;
        out.request = std::move(req);
        return out;
    }

    // From here on the request is a sign. If several fields are bad, the error reported is the
    // first in the order thumbprint, hash_hex, pin.
    const TextField thumbprint = textField(doc, "thumbprint", true);
    const TextField hashHex = textField(doc, "hash_hex", true);
    const TextField pin = textField(doc, "pin", true);
    for (const TextField* field : {&thumbprint, &hashHex, &pin}) {
        if (!field->error.empty())
            return fail(field->error);
    }

    const auto thumbBytes = fromHex(*thumbprint.value);
    if (!thumbBytes || thumbBytes->size() != 20)
        return fail("\"thumbprint\" must be 40 hexadecimal digits (SHA-1 of the certificate)");
    // Encoding the bytes again gives one spelling whatever case the request used, which sign()
    // needs because it compares thumbprints as strings.
    req.thumbprint = toHex(*thumbBytes);

    auto digest = fromHex(*hashHex.value);
    if (!digest || digest->empty())
        return fail("\"hash_hex\" must be hexadecimal with an even number of digits");
    // The length is all that tells which hash was used: 64 hexadecimal digits make 32 bytes and so
    // count as SHA-256.
    if (!isSupportedDigestLength(digest->size())) {
        return fail("\"hash_hex\" has " + std::to_string(digest->size())
            + " bytes; expected a SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512 digest "
              "(20, 28, 32, 48 or 64 bytes)");
    }
    req.digest = std::move(*digest);

    // An empty PIN would cost a try on many tokens and can never be right.
    if (pin.value->empty())
        return fail("\"pin\" is empty");
    req.pin = SecretBuffer(*pin.value);

    ParsedRequest out;
    out.request = std::move(req);
    return out;
}

} // namespace

ParsedRequest parseRequest(const SecretBuffer& text)
{
    if (text.size() > kMaxRequestBytes)
        return fail("request too large (more than " + std::to_string(kMaxRequestBytes) + " bytes)");

    const auto first = text.view().find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return fail("empty request (expected one JSON object on standard input)");

    // No exceptions: the parser's own messages quote the input, which may hold the PIN.
    json doc = json::parse(text.view(), nullptr, false);
    if (doc.is_discarded())
        return fail("request is not valid JSON");

    // Wiping must come second, since parseDocument reads the PIN through a pointer into doc.
    ParsedRequest out = parseDocument(doc);
    wipeStrings(doc);
    return out;
}

} // namespace halvex::localsign
