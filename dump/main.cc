// btfdump: checks the files that vostic and ruvolt write.
#include "dump/btfdump.h"

int main(int argc, char** argv) { return dump::Run(argc, argv); }
