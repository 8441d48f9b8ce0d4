// ruvolt: compresses record files in place.
#include "reccomp/ruvolt.h"

int main(int argc, char* argv[]) { return reccomp::RuvoltMain(argc, argv); }
