/* A libapi_com.so that lacks com_send: libHalvedo.so must refuse to load against it. */
int api_com_version(void) { return 1; }
