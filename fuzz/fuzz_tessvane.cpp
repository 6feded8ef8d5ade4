// The lookup tool's two parsers of outside text: the service's answer body
// and the address argument. They are private to the tool's one source file,
// so the harness takes that file whole, with its entry point renamed.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#define main tessvane_main
#include "../Ordwell/main.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    IPInfo info;
    decode_ipinfo(&text, &info);

    // Every text the system's own parser takes is an address to the tool as
    // well (the tool allows more leading zeros in IPv6 groups, not less).
    bool valid = isValidIP(text);
    if (text.find('\0') == std::string::npos) {
        unsigned char address[16];
        bool system_takes = inet_pton(AF_INET, text.c_str(), address) == 1 ||
                            inet_pton(AF_INET6, text.c_str(), address) == 1;
        if (system_takes && !valid) abort();
    }
    return 0;
}
