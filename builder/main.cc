// vostic: writes one BTF file from host files, links and nested BTF files.
#include "builder/driver.h"

int main(int argc, char** argv) { return builder::Run(argc, argv); }
