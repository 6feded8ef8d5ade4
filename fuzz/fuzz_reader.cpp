// Arbitrary bytes as the whole file held in memory, searched for a spread
// of addresses: the searcher must never read outside the content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "quillet.h"

namespace {

uint32_t tail_uint(const uint8_t* data, size_t size, size_t k)
{
    if (size < 4 * (k + 1))
        return static_cast<uint32_t>(k * 0x9E3779B9u);
    return xdb_get_uint(reinterpret_cast<const char*>(data), static_cast<int>(size - 4 * (k + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    // An exact-size copy, so the sanitizers see the first byte beyond it.
    xdb_content_t content;
    content.length = static_cast<uint32_t>(size);
    content.buffer = static_cast<char*>(std::malloc(size ? size : 1));
    if (content.buffer == nullptr)
        return 0;
    if (size)
        std::memcpy(content.buffer, data, size);

    quillet_t xdb;
    if (xdb_new_with_buffer(&xdb, &content) != 0)
        std::abort();

    // The last 64 bytes name 16 addresses (the seeds keep their probes
    // there); a few fixed ones and their neighbours follow.
    uint32_t probes[24];
    for (size_t k = 0; k < 16; k++)
        probes[k] = tail_uint(data, size, k);
    const uint32_t fixed[8] = {0, 1, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x01020304u, 0x0A000001u, 0x7F000001u, 0xC0A80101u};
    std::memcpy(probes + 16, fixed, sizeof(fixed));

    char region[256];
    for (uint32_t ip : probes) {
        for (size_t length : {sizeof(region), static_cast<size_t>(1), static_cast<size_t>(0)}) {
            std::memset(region, 0x7E, sizeof(region));
            int code = xdb_search(&xdb, ip, region, length);
            if (xdb_get_io_count(&xdb) != 0)
                std::abort();
            if (code == 0 && (length == 0 || std::memchr(region, '\0', length) == nullptr))
                std::abort();
            if (code != 0 && code != 1 && code != 12 && code != 22 && code != 32)
                std::abort();
        }
    }

    // The leading bytes as an address text.
    char text[32];
    size_t n = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
    std::memcpy(text, data, n);
    text[n] = '\0';
    xdb_search_by_string(&xdb, text, region, sizeof(region));

    xdb_close(&xdb);
    std::free(content.buffer);
    return 0;
}
