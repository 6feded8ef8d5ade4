// The lookup tool is not written yet; it refuses to run rather than pretend.
#include <cstdio>
int main() { fputs("tessvane: not built yet\n", stderr); return 1; }
