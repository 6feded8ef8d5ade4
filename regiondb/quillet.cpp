// Reader of xdb region database files. C library only: this unit is also
// delivered alone as quillet.o and must link into plain C programs.
#include "quillet.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

// Bit position of each address part; the first part takes the top byte, so addresses compare as
// numbers in their usual order.
static const int shiftIndex[4] = {24, 16, 8, 0};

extern "C" {

// Builds the number byte by byte, lowest first, so neither host byte order nor alignment matters:
// 04 03 02 01 gives 0x01020304. The unsigned bytes keep values above 127 from being sign-extended.
unsigned int xdb_get_uint(const char *buffer, int offset)
{
    const unsigned char *b = (const unsigned char *)buffer + offset;
    return (unsigned int)b[0] | ((unsigned int)b[1] << 8) | ((unsigned int)b[2] << 16) |
           ((unsigned int)b[3] << 24);
}

int xdb_get_ushort(const char *buffer, int offset)
{
    const unsigned char *b = (const unsigned char *)buffer + offset;
    return (int)b[0] | ((int)b[1] << 8);
}

int xdb_check_ip(const char *src_ip, unsigned int *dst_ip)
{
    const char *p = src_ip;
    unsigned int ip = 0;
    for (int i = 0; i < 4; i++) {
        int value = 0;
        char c = *p++;
        while (c >= '0' && c <= '9') {
            // Past 255 the part is already refused; holding it at 256 keeps
            // arbitrarily long digit runs from overflowing.
            if (value <= 255)
                value = value * 10 + (c - '0');
            c = *p++;
        }
        if (i < 3 && c != '.')
            return 1;
        if (value > 255)
            return 2;
        ip |= (unsigned int)value << shiftIndex[i];
    }
    *dst_ip = ip;
    return 0;
}

void xdb_long2ip(unsigned int ip, char *buffer)
{
    snprintf(buffer, 16, "%d.%d.%d.%d", (int)(ip >> 24), (int)((ip >> 16) & 0xFF),
             (int)((ip >> 8) & 0xFF), (int)(ip & 0xFF));
}

// The 64-bit parameters keep the sum of two large addresses from overflowing. The middle is
// rounded down: 1 and 4 give 2.
unsigned int xdb_mip(unsigned long long a, unsigned long long b)
{
    return (unsigned int)((a + b) >> 1);
}

// Wall clock time in microseconds since the epoch.
long long xdb_now(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

}  // extern "C"

// Clears every field before anything can fail, so a searcher may be closed even after a failed
// open. A content wins over a path, which is then not opened. Index and content are borrowed and
// must outlive the searches.
static int xdb_new_base(quillet_t *xdb, const char *db_path, const xdb_vector_index_t *v_index,
                        const xdb_content_t *c_buffer)
{
    xdb->handle = NULL;
    xdb->header = NULL;
    xdb->io_count = 0;
    xdb->v_index = NULL;
    xdb->content = NULL;

    if (c_buffer != NULL) {
        xdb->content = c_buffer;
        return 0;
    }
    if (db_path == NULL)
        return 1;
    FILE *handle = fopen(db_path, "rb");
    if (handle == NULL)
        return 1;
    xdb->handle = handle;
    xdb->v_index = v_index;
    return 0;
}

// The reader's own positioned read; static, so it never stands in for read(2).
static int read(quillet_t *xdb, long long offset, char *buffer, size_t length)
{
    if (xdb->content != NULL) {
        // The sum is made in 64 bits and tested for wrapping, then held against the content's
        // size; a range ending exactly at the last byte is accepted.
        unsigned long long end = (unsigned long long)offset + length;
        if (offset < 0 || end < length || end > xdb->content->length)
            return 2;
        memcpy(buffer, xdb->content->buffer + offset, length);
        return 0;
    }
    if (xdb->handle == NULL || fseek(xdb->handle, (long)offset, SEEK_SET) == -1)
        return 1;
    // Counts file reads only; a search in memory returned earlier and leaves the count at 0.
    xdb->io_count++;
    if (fread(buffer, 1, length, xdb->handle) != length)
        return 2;
    return 0;
}

extern "C" {

int xdb_new_with_file_only(quillet_t *xdb, const char *db_path)
{
    return xdb_new_base(xdb, db_path, NULL, NULL);
}

int xdb_new_with_vector_index(quillet_t *xdb, const char *db_path, const xdb_vector_index_t *v_index)
{
    return xdb_new_base(xdb, db_path, v_index, NULL);
}

int xdb_new_with_buffer(quillet_t *xdb, const xdb_content_t *c_buffer)
{
    // The searcher is still cleared, so a later search on it returns 11 instead of using undefined
    // fields.
    if (c_buffer == NULL) {
        xdb_new_base(xdb, NULL, NULL, NULL);
        return 1;
    }
    return xdb_new_base(xdb, NULL, NULL, c_buffer);
}

void xdb_close(void *ptr)
{
    quillet_t *xdb = (quillet_t *)ptr;
    if (xdb != NULL && xdb->handle != NULL) {
        fclose(xdb->handle);
        // A second close then finds nothing to do. The borrowed index or content stays with its
        // owner.
        xdb->handle = NULL;
    }
}

int xdb_search_by_string(quillet_t *xdb, const char *str_ip, char *region_buffer, size_t length)
{
    unsigned int ip = 0;
    int errcode = xdb_check_ip(str_ip, &ip);
    if (errcode != 0)
        return errcode + 10;
    return xdb_search(xdb, ip, region_buffer, length);
}

// Looks up an address in two steps. Its upper 16 bits select a cell that points at the first and
// last index entry for that prefix; a binary search over those entries then finds the range and
// the place of its text. An address in no range is a success with an empty text.
int xdb_search(quillet_t *xdb, unsigned int ip, char *region_buffer, size_t length)
{
    char vector_buffer[xdb_vector_index_size];
    char segment_buffer[xdb_segment_index_size];

    xdb->io_count = 0;
    // A cleared or closed searcher has nothing to read from: it fails the
    // way a file-only search fails when the cell cannot be reached.
    if (xdb->handle == NULL && xdb->content == NULL)
        return 11;

    int il0 = (int)(ip >> 24);
    int il1 = (int)((ip >> 16) & 0xFF);
    int idx = (il0 * xdb_vector_index_cols + il1) * xdb_vector_index_size;
    unsigned int s_ptr, e_ptr;
    if (xdb->v_index != NULL) {
        // The loaded index begins with the first cell, so no header length is added here, unlike
        // in the two other branches.
        s_ptr = xdb_get_uint(xdb->v_index->buffer, idx);
        e_ptr = xdb_get_uint(xdb->v_index->buffer, idx + 4);
    } else if (xdb->content != NULL) {
        if ((unsigned long long)xdb_header_info_length + idx + xdb_vector_index_size > xdb->content->length)
            return 12;
        s_ptr = xdb_get_uint(xdb->content->buffer, xdb_header_info_length + idx);
        e_ptr = xdb_get_uint(xdb->content->buffer, xdb_header_info_length + idx + 4);
    } else {
        int err = read(xdb, (long long)xdb_header_info_length + idx, vector_buffer, sizeof(vector_buffer));
        if (err != 0)
            return 10 + err;
        s_ptr = xdb_get_uint(vector_buffer, 0);
        e_ptr = xdb_get_uint(vector_buffer, 4);
    }

    int data_len = 0;
    unsigned int data_ptr = 0;
    int l = 0;
    // The end pointer names the last entry itself, so h is an inclusive index: pointers 28 bytes
    // apart give 2, meaning three entries. Equal pointers give 0, and one entry is still read.
    int h = (int)(e_ptr - s_ptr) / xdb_segment_index_size;
    // Halving relies on the entries of a cell being sorted by address and not overlapping.
    while (l <= h) {
        int m = (l + h) >> 1;
        unsigned int p = s_ptr + (unsigned int)m * xdb_segment_index_size;
        int err = read(xdb, (long long)p, segment_buffer, sizeof(segment_buffer));
        if (err != 0)
            return 20 + err;
        unsigned int sip = xdb_get_uint(segment_buffer, 0);
        if (ip < sip) {
            h = m - 1;
            continue;
        }
        unsigned int eip = xdb_get_uint(segment_buffer, 4);
        if (eip < ip) {
            l = m + 1;
            continue;
        }
        // An entry is 14 bytes: start address at 0, end address at 4, text length at 8 and text
        // position at 10.
        data_len = xdb_get_ushort(segment_buffer, 8);
        data_ptr = xdb_get_uint(segment_buffer, 10);
        break;
    }

    // Must precede the branch below, which writes a NUL even for an empty text.
    if (length == 0)
        return 1;
    // Reached both when no range matched and when the matching range has an empty text; the caller
    // cannot tell them apart.
    if (data_len == 0) {
        region_buffer[0] = '\0';
        return 0;
    }
    // Equality is refused because the NUL needs a byte too: a buffer of 256 takes 255 bytes of
    // text.
    if ((size_t)data_len >= length)
        return 1;
    int err = read(xdb, (long long)data_ptr, region_buffer, (size_t)data_len);
    if (err != 0)
        return 30 + err;
    region_buffer[data_len] = '\0';
    return 0;
}

int xdb_get_io_count(quillet_t *xdb)
{
    return xdb->io_count;
}

// Seeks to the start itself, so the handle's position does not matter. The handle stays open and
// belongs to the caller.
xdb_header_t *xdb_load_header(FILE *handle)
{
    xdb_header_t *header = (xdb_header_t *)malloc(sizeof(xdb_header_t));
    if (header == NULL)
        return NULL;
    if (fseek(handle, 0, SEEK_SET) == -1 ||
        fread(header->buffer, 1, xdb_header_info_length, handle) != xdb_header_info_length) {
        free(header);
        return NULL;
    }
    header->length = xdb_header_info_length;
    header->version = (uint16_t)xdb_get_ushort(header->buffer, 0);
    header->index_policy = (uint16_t)xdb_get_ushort(header->buffer, 2);
    header->created_at = xdb_get_uint(header->buffer, 4);
    header->start_index_ptr = xdb_get_uint(header->buffer, 8);
    header->end_index_ptr = xdb_get_uint(header->buffer, 12);
    return header;
}

xdb_header_t *xdb_load_header_from_file(const char *db_path)
{
    FILE *handle = db_path != NULL ? fopen(db_path, "rb") : NULL;
    if (handle == NULL)
        return NULL;
    xdb_header_t *header = xdb_load_header(handle);
    fclose(handle);
    return header;
}

void xdb_close_header(void *ptr)
{
    xdb_header_t *header = (xdb_header_t *)ptr;
    if (header != NULL && header->length != 0) {
        header->length = 0;
        free(header);
    }
}

// Reads the 65536 cells of 8 bytes that follow the 256-byte header. The handle is left open.
xdb_vector_index_t *xdb_load_vector_index(FILE *handle)
{
    if (fseek(handle, xdb_header_info_length, SEEK_SET) == -1)
        return NULL;
    xdb_vector_index_t *v_index = (xdb_vector_index_t *)malloc(sizeof(xdb_vector_index_t));
    if (v_index == NULL)
        return NULL;
    v_index->length = xdb_vector_index_length;
    if (fread(v_index->buffer, 1, xdb_vector_index_length, handle) != xdb_vector_index_length) {
        free(v_index);
        return NULL;
    }
    return v_index;
}

xdb_vector_index_t *xdb_load_vector_index_from_file(const char *db_path)
{
    FILE *handle = db_path != NULL ? fopen(db_path, "rb") : NULL;
    if (handle == NULL)
        return NULL;
    xdb_vector_index_t *v_index = xdb_load_vector_index(handle);
    fclose(handle);
    return v_index;
}

void xdb_close_vector_index(void *ptr)
{
    xdb_vector_index_t *v_index = (xdb_vector_index_t *)ptr;
    if (v_index != NULL && v_index->length != 0) {
        v_index->length = 0;
        free(v_index);
    }
}

// Takes the size from the end position of the file, so the handle must be seekable.
xdb_content_t *xdb_load_content(FILE *handle)
{
    if (fseek(handle, 0, SEEK_END) == -1)
        return NULL;
    long size = ftell(handle);
    // An empty file would make a content whose length marks it as closed, so
    // its closer could never release it; a file of 4 GiB or more does not fit
    // the 32-bit length and would load as a truncated, misleading copy.
    if (size <= 0 || (unsigned long long)size > 0xFFFFFFFFULL)
        return NULL;
    if (fseek(handle, 0, SEEK_SET) == -1)
        return NULL;
    xdb_content_t *content = (xdb_content_t *)malloc(sizeof(xdb_content_t));
    if (content == NULL)
        return NULL;
    content->buffer = (char *)malloc((size_t)size);
    if (content->buffer == NULL) {
        free(content);
        return NULL;
    }
    content->length = (uint32_t)size;
    if (fread(content->buffer, 1, (size_t)size, handle) != (size_t)size) {
        free(content->buffer);
        free(content);
        return NULL;
    }
    return content;
}

xdb_content_t *xdb_load_content_from_file(const char *db_path)
{
    FILE *handle = db_path != NULL ? fopen(db_path, "rb") : NULL;
    if (handle == NULL)
        return NULL;
    xdb_content_t *content = xdb_load_content(handle);
    fclose(handle);
    return content;
}

void xdb_close_content(void *ptr)
{
    xdb_content_t *content = (xdb_content_t *)ptr;
    if (content != NULL && content->length != 0) {
        content->length = 0;
        // The buffer goes first, as its address is held in the record. A searcher still using this
        // content must not search afterwards.
        free(content->buffer);
        content->buffer = NULL;
        free(content);
    }
}

}  // extern "C"
