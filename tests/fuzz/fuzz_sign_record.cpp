// libFuzzer target: the sign history answer of the back end read into records (each
// record's fields, dates and host location), as the history view receives it.
#include "quiet.h"
#include "services/sign_history_service.h"

#include <cstddef>
#include <cstdint>

using namespace halvex;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    halvexFuzzQuiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto decoded = SignHistoryService::_decodeHistory(body);
    if (!decoded)
        return 0;
    for (const SignRecord& r : decoded->records) {
        (void)r.isApproved();
        (void)websiteHost(r.website);
    }
    return 0;
}
