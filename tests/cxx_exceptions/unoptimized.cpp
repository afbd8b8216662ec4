// Built into the library, the host and the api_com.dll of the C++ exception host's Debug build:
// that build stops here when any of them is optimized (another -O taking the place of -O0, as
// the build type's own options would), so its frames are the unoptimized ones it is for.
#ifdef __OPTIMIZE__
#  error "optimized: the Debug build's library, host and api_com.dll must be built at -O0"
#endif
