// libFuzzer target: the local-sign helper's request parser on arbitrary standard input.
#include "request.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace halvex::localsign;
    const SecretBuffer text(std::string_view(reinterpret_cast<const char*>(data), size));
    ParsedRequest parsed = parseRequest(text);
    if (parsed.request)
        parsed.request->pin.wipe();
    return 0;
}
