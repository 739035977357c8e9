// Owner of the precompiled header that test programs and corpus replays share;
// built like them, so that the headers fit their compiles.
int main() { return 0; }
