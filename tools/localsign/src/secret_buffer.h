#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

namespace halvex::localsign {

// Bytes that must not outlive their use (the PIN, the raw request that carried
// it). Every buffer it ever held is wiped before it is released, including the
// old one when it grows.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::string_view text) { append(text.data(), text.size()); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBuffer& operator=(SecretBuffer&& other) noexcept
    {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecretBuffer() { wipe(); }

    void reserve(std::size_t n)
    {
        if (n <= bytes_.capacity())
            return;
        std::vector<char> bigger;
        bigger.reserve(n);
        bigger.assign(bytes_.begin(), bytes_.end());
        wipe();
        bytes_ = std::move(bigger);
    }

    void append(const char* data, std::size_t n)
    {
        if (bytes_.size() + n > bytes_.capacity())
            reserve(std::max(bytes_.capacity() * 2, bytes_.size() + n));
        bytes_.insert(bytes_.end(), data, data + n);
    }

    // Bytes only ever enter through append(), which grows the storage itself
    // before inserting, so everything written lies within size().
    void wipe()
    {
        if (!bytes_.empty())
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

    [[nodiscard]] const char* data() const { return bytes_.data(); }
    [[nodiscard]] char* data() { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    [[nodiscard]] std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

private:
    std::vector<char> bytes_;
};

} // namespace halvex::localsign
