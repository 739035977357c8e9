// The engine program.
#include "service/vq_main.h"

int main(int argc, char** argv) { return vq_main_n::main(argc, argv); }
