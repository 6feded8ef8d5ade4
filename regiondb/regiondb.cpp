/*
 * Answers one address with its region text, opening the database afresh on each call. It loads the
 * vector index, lets a searcher borrow it, searches into a stack buffer and releases both before
 * copying the text into the heap block the caller receives. Nothing is kept between calls.
 */
#include "regiondb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillet.h"

extern "C" char *regiondb(const char *xdb_file, const char *ip)
{
    // Holds 255 bytes of text and the NUL; a longer text fails the search with 1.
    char region_buffer[256];
    quillet_t searcher;

    xdb_vector_index_t *v_index = xdb_load_vector_index_from_file(xdb_file);
    if (v_index == NULL) {
        printf("failed to load vector index from `%s`\n", xdb_file);
        return NULL;
    }

    int err = xdb_new_with_vector_index(&searcher, xdb_file, v_index);
    if (err != 0) {
        printf("failed to create vector index cached searcher with errcode=%d\n", err);
        xdb_close_vector_index(v_index);
        return NULL;
    }

    err = xdb_search_by_string(&searcher, ip, region_buffer, sizeof(region_buffer));
    if (err != 0)
        printf("failed search(%s) with errno=%d\n", ip, err);
    // The searcher borrows the vector index, so it goes first.
    xdb_close(&searcher);
    xdb_close_vector_index(v_index);
    if (err != 0)
        return NULL;

    size_t length = strlen(region_buffer);
    char *region = (char *)malloc(length + 1);
    if (region == NULL)
        return NULL;
    memcpy(region, region_buffer, length + 1);
    return region;
}
