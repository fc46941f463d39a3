// Test tool for the interoperability test: makes keys and seals or opens one
// envelope, all through files. Keys are hex text files.
//
//   halvex_crypto_envelope_tool keygen PREFIX
//       writes PREFIX.kex.pub.hex, PREFIX.kex.key.hex, PREFIX.sign.pub.hex, PREFIX.sign.key.hex
//   halvex_crypto_envelope_tool seal --seq N --sign-key FILE --peer-key FILE --in FILE --out FILE
//   halvex_crypto_envelope_tool open --key FILE --sender-key FILE --in FILE --out FILE
//
// Exit status 0 on success, 1 when the library fails (its message on stderr),
// 2 on wrong usage.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "halvex_crypto/envelope.h"
#include "halvex_crypto/kex.h"
#include "halvex_crypto/sign.h"
#include "test_support.h"

namespace {

using namespace halvex::crypto;

void writeFile(const std::string& path, std::string_view data, bool secret = false) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (secret) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readKey(const std::string& path) { return test::fromHex(test::readFile(path)); }

int usage() {
  std::cerr << "usage: halvex_crypto_envelope_tool keygen PREFIX\n"
               "       halvex_crypto_envelope_tool seal --seq N --sign-key F --peer-key F "
               "--in F --out F\n"
               "       halvex_crypto_envelope_tool open --key F --sender-key F --in F --out F\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  try {
    if (command == "keygen" && argc == 3) {
      const std::string prefix = argv[2];
      const KexKeyPair kex = generateKeyPair();
      const SignKeyPair signing = generateSignKeyPair();
      writeFile(prefix + ".kex.pub.hex", test::toHex(kex.publicKey));
      writeFile(prefix + ".kex.key.hex", test::toHex(kex.privateKey), true);
      writeFile(prefix + ".sign.pub.hex", test::toHex(signing.publicKey));
      writeFile(prefix + ".sign.key.hex", test::toHex(signing.privateKey), true);
      return 0;
    }
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    auto option = [&](const char* name) -> const std::string& {
      const auto it = options.find(name);
      if (it == options.end()) throw std::invalid_argument(std::string("missing ") + name);
      return it->second;
    };
    if (command == "seal" && argc == 12) {
      const std::string plaintext = test::readFile(option("--in"));
      const std::string envelope =
          SecureEnvelope::seal(asBytes(plaintext), std::stoll(option("--seq")),
                               readKey(option("--sign-key")), readKey(option("--peer-key")));
      writeFile(option("--out"), envelope);
      return 0;
    }
    if (command == "open" && argc == 10) {
      const Bytes plaintext = SecureEnvelope::open(test::readFile(option("--in")),
                                                   readKey(option("--key")),
                                                   readKey(option("--sender-key")));
      writeFile(option("--out"), std::string_view(reinterpret_cast<const char*>(plaintext.data()),
                                                  plaintext.size()));
      return 0;
    }
    return usage();
  } catch (const CryptoError& e) {
    std::cerr << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 2;
  }
}
