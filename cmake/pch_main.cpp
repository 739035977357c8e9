// The one source of the program that owns the executables' precompiled header.
int main() { return 0; }
