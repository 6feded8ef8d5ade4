// Writes a minimal region database for a first start when the operator has
// none: the private and special-purpose IPv4 ranges, whose texts the
// daemon's built-in list lets pass. Every other address has the empty text,
// so the daemon asks tessvane about it.
//
//   make_starter_xdb <path>
#include <cstdio>

#include "xdb_writer.h"

int main(int argc, char* argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path>\n", argv[0]);
        return 2;
    }
    const char* lan = "0|0|0|内网IP|内网IP";
    const char* reserved = "0|0|0|局域网|保留地址";
    std::string file = xdb_build({
        {xdb_ip("0.0.0.0"), xdb_ip("0.255.255.255"), reserved},
        {xdb_ip("10.0.0.0"), xdb_ip("10.255.255.255"), lan},
        {xdb_ip("100.64.0.0"), xdb_ip("100.127.255.255"), lan},
        {xdb_ip("127.0.0.0"), xdb_ip("127.255.255.255"), lan},
        {xdb_ip("169.254.0.0"), xdb_ip("169.254.255.255"), lan},
        {xdb_ip("172.16.0.0"), xdb_ip("172.31.255.255"), lan},
        {xdb_ip("192.0.0.0"), xdb_ip("192.0.0.255"), reserved},
        {xdb_ip("192.168.0.0"), xdb_ip("192.168.255.255"), lan},
        {xdb_ip("198.18.0.0"), xdb_ip("198.19.255.255"), reserved},
        {xdb_ip("224.0.0.0"), xdb_ip("255.255.255.255"), reserved},
    });
    if (!xdb_write_file(argv[1], file)) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
