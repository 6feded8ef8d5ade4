// Reader of xdb region database files: IPv4 address ranges mapped to region
// texts. Plain C interface; the unit uses nothing but the C library, so it
// also ships alone as quillet.o for C programs.
#ifndef HARLWICK_QUILLET_H
#define HARLWICK_QUILLET_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define xdb_header_info_length 256
#define xdb_vector_index_rows 256
#define xdb_vector_index_cols 256
#define xdb_vector_index_size 8
#define xdb_vector_index_length (xdb_vector_index_rows * xdb_vector_index_cols * xdb_vector_index_size)
#define xdb_segment_index_size 14

typedef struct xdb_header {
    uint16_t version;
    uint16_t index_policy;
    uint32_t created_at;
    uint32_t start_index_ptr;
    uint32_t end_index_ptr;
    uint32_t length;  // 256 once loaded, 0 when closed
    char buffer[xdb_header_info_length];
} xdb_header_t;

typedef struct xdb_vector_index {
    uint32_t length;  // 524288 once loaded, 0 when closed
    char buffer[xdb_vector_index_length];
} xdb_vector_index_t;

typedef struct xdb_content {
    uint32_t length;  // file size; 0 when closed
    char *buffer;
} xdb_content_t;

typedef struct quillet_entry {
    FILE *handle;
    const char *header;
    int io_count;
    const xdb_vector_index_t *v_index;
    const xdb_content_t *content;
} quillet_t;

// Field decoding and address utilities.
unsigned int xdb_get_uint(const char *buffer, int offset);
int xdb_get_ushort(const char *buffer, int offset);
int xdb_check_ip(const char *src_ip, unsigned int *dst_ip);
void xdb_long2ip(unsigned int ip, char *buffer);
unsigned int xdb_mip(unsigned long long a, unsigned long long b);
long long xdb_now(void);

// Searcher. Result codes: 0 success; 1 cannot open / text does not fit;
// 10 + parser code for a bad address text; 10, 20, 30 + read code (1 seek,
// 2 short read) for the cell, a segment index entry and the region text.
int xdb_new_with_file_only(quillet_t *xdb, const char *db_path);
int xdb_new_with_vector_index(quillet_t *xdb, const char *db_path, const xdb_vector_index_t *v_index);
int xdb_new_with_buffer(quillet_t *xdb, const xdb_content_t *c_buffer);
void xdb_close(void *ptr);
int xdb_search_by_string(quillet_t *xdb, const char *str_ip, char *region_buffer, size_t length);
int xdb_search(quillet_t *xdb, unsigned int ip, char *region_buffer, size_t length);
int xdb_get_io_count(quillet_t *xdb);

// Loaders return null on any failure and leave nothing allocated; each
// record is released once with its closer.
xdb_header_t *xdb_load_header(FILE *handle);
xdb_header_t *xdb_load_header_from_file(const char *db_path);
void xdb_close_header(void *ptr);

xdb_vector_index_t *xdb_load_vector_index(FILE *handle);
xdb_vector_index_t *xdb_load_vector_index_from_file(const char *db_path);
void xdb_close_vector_index(void *ptr);

xdb_content_t *xdb_load_content(FILE *handle);
xdb_content_t *xdb_load_content_from_file(const char *db_path);
void xdb_close_content(void *ptr);

#ifdef __cplusplus
}
#endif

#endif
