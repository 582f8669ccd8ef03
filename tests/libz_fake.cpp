// Stand-ins for a system zlib that must be refused: a 2.x version, or a missing entry point.
extern "C" {
const char* zlibVersion() { return FAKE_VERSION; }
int deflateInit2_() { return -1; }
int deflate() { return -1; }
int deflateEnd() { return -1; }
int deflateReset() { return -1; }
unsigned long deflateBound() { return 0; }
int inflateInit2_() { return -1; }
int inflate() { return -1; }
int inflateEnd() { return -1; }
int inflateSetDictionary() { return -1; }
#ifndef FAKE_NO_PRIME
int inflatePrime() { return -1; }
#endif
}
