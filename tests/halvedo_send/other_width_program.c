/* A program, not a DLL, built for the other width: what --library may name by mistake. */
int main(void) { return 0; }
