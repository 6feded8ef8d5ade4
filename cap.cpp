// The daemon is not written yet; it refuses to run rather than pretend.
#include <cstdio>
int main() { fputs("harlwick: not built yet\n", stderr); return 1; }
