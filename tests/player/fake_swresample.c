/* A resampler library of another major version than the program's: only
   its version function, which is all the player asks before refusing it. */
unsigned swresample_version(void) { return 3u << 16; }
