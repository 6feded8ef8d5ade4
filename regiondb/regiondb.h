// One-call lookup of the region text of a dotted IPv4 address.
#ifndef HARLWICK_REGIONDB_H
#define HARLWICK_REGIONDB_H

#ifdef __cplusplus
extern "C" {
#endif

// Returns a heap copy of the region text (possibly empty) that the caller
// frees, or null after a failure, which it reports on standard output.
char *regiondb(const char *xdb_file, const char *ip);

#ifdef __cplusplus
}
#endif

#endif
