/* A plain C program linked against quillet.o alone. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillet.h"

/* Stores v with its low byte first, whatever the byte order of the host: 0x01020300 becomes 00 03
   02 01. */
static void put_uint(char *b, unsigned int at, unsigned int v)
{
    for (int k = 0; k < 4; k++)
        b[at + k] = (char)((v >> (8 * k)) & 0xFF);
}

int main(int argc, char **argv)
{
    /* Header and index take 524544 bytes, followed by one 14-byte entry and 5 bytes of text.
       calloc leaves the header and the unset bytes zero. */
    unsigned int size = 524544 + 14 + 5;
    char *bytes = calloc(size, 1);
    /* An end pointer 14 below the start marks a run without entries, so addresses outside 1.2.*.*
       find nothing. */
    for (unsigned int cell = 0; cell < 65536; cell++) {
        put_uint(bytes, 256 + cell * 8, 14);
        put_uint(bytes, 256 + cell * 8 + 4, 0);
    }
    /* Cell 0x0102 serves 1.2.*.*. Equal start and end pointers make a run of one entry. */
    put_uint(bytes, 256 + 0x0102 * 8, 524544);
    put_uint(bytes, 256 + 0x0102 * 8 + 4, 524544);
    put_uint(bytes, 524544, 0x01020300);
    put_uint(bytes, 524548, 0x010203FF);
    /* The length is two bytes at entry offset 8; its high byte stays 0. The text pointer follows
       at offset 10. */
    bytes[524552] = 5;
    put_uint(bytes, 524554, 524558);
    memcpy(bytes + 524558, "hello", 5);

    if (argc < 2)
        return 2;
    FILE *f = fopen(argv[1], "wb");
    /* fclose is checked too, because buffered bytes may fail to reach the disk only then. */
    if (f == NULL || fwrite(bytes, 1, size, f) != size || fclose(f) != 0)
        return 3;

    char region[256];
    char dotted[16];
    unsigned int ip = 0;
    xdb_content_t *content = xdb_load_content_from_file(argv[1]);
    xdb_vector_index_t *v_index = xdb_load_vector_index_from_file(argv[1]);
    xdb_header_t *header = xdb_load_header_from_file(argv[1]);
    quillet_t memory, file;
    if (content == NULL || v_index == NULL || header == NULL || xdb_check_ip("1.2.3.4", &ip) != 0)
        return 4;
    if (xdb_new_with_buffer(&memory, content) != 0 || xdb_new_with_vector_index(&file, argv[1], v_index) != 0)
        return 5;
    if (xdb_search(&memory, ip, region, sizeof(region)) != 0 || strcmp(region, "hello") != 0)
        return 6;
    /* Two reads are expected, one for the entry and one for the text, since the cell comes from
       the loaded index. */
    if (xdb_search_by_string(&file, "1.2.3.200", region, sizeof(region)) != 0 || strcmp(region, "hello") != 0 ||
        xdb_get_io_count(&file) != 2)
        return 7;
    xdb_long2ip(ip, dotted);
    if (strcmp(dotted, "1.2.3.4") != 0 || xdb_mip(2, 4) != 3 || xdb_now() <= 0)
        return 8;
    xdb_close(&memory);
    xdb_close(&file);
    xdb_close_content(content);
    xdb_close_vector_index(v_index);
    xdb_close_header(header);
    free(bytes);
    puts("ok");
    return 0;
}
