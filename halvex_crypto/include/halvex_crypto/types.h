// Byte containers, the secret-wiping allocator and the library's error type,
// shared by every unit of halvex_crypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace halvex::crypto {

// Owned bytes (public keys, signatures, cipher text, plaintext).
using Bytes = std::vector<std::uint8_t>;

// Read-only view of bytes; every owned byte container converts to it.
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the compiler cannot drop (libsodium's sodium_memzero).
void secureWipe(void* data, std::size_t size) noexcept;

// Allocator that wipes a block before giving it back, so a private key or a
// shared secret does not linger in freed memory (also after the vector grows).
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// Bytes of a private key or a shared secret; wiped when released.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// The one error type of the library. Every failure (bad input, a signature or
// tag that does not verify, a malformed envelope) is reported by throwing it;
// what() carries the reason, e.g. "Signature verification failed".
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Views the bytes of a text (e.g. UTF-8 JSON or a signable string).
inline ByteView asBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace halvex::crypto
